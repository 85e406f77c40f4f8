// The engine over real loopback sockets: routing answers, streaming, limits,
// keep-alive, the access-log and recovery layers.
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "http/access_log.h"
#include "http/mode.h"
#include "http/recovery.h"
#include "http/request_parser.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace {

using namespace test_support;
using brinmoor::Error;
using http::Context;

// Server threads may log or report after the client already has its answer, so tests poll for such
// effects for up to five seconds and assert the returned bool.
bool WaitFor(const std::function<bool()>& pred) { return WaitUntil(pred, std::chrono::seconds(5)); }

// One access line per request: "<status> <method> <path> <client> [errors]".
std::string TestLine(const http::LogFormatterParams& p) {
  // No time or duration goes in, so tests can compare whole lines. ErrorMessage is inserted as it
  // is, including its line breaks.
  return std::to_string(p.StatusCode) + " " + p.Method + " " + p.Path + " " + p.ClientIP + " [" + p.ErrorMessage + "]";
}

namespace asio = boost::asio;

// Echoes the captured agentID, which lets a test tell which request an answer belongs to. The
// co_return is what makes this a coroutine, although it never suspends.
asio::awaitable<void> Hello(Context& c) {
  c.String(200, "hello " + std::string(c.Param("agentID")));
  co_return;
}

// The service's shape: recovery, access log, then the routes.
class EngineServing : public ::testing::Test {
 protected:
  // The order matters: recovery is installed first and so wraps the access log. An exception from
  // a handler passes through the log layer before recovery catches it, which is why a throwing
  // request leaves a report but no access line.
  void Install(http::Engine& e) {
    e.Use(http::RecoveryWithWriter(reports));
    e.Use(http::LoggerWithConfig({.formatter = TestLine, .output = access, .skip_paths = {}}));
  }
  // Returns a fresh vector on each call, so a test that needs several lines to agree with each
  // other should keep one result.
  std::vector<std::string> Access() { return access->Writes(); }
  // Both sinks are shared with the middleware that Install creates. GoogleTest builds a new
  // fixture for each test, so the counts start at zero.
  std::shared_ptr<RecordSink> reports = std::make_shared<RecordSink>();
  std::shared_ptr<RecordSink> access = std::make_shared<RecordSink>();
};

// A path no route knows is 404; a path known for other methods is 405 with
// Allow (a GET route answers HEAD too); either through the middleware.
TEST_F(EngineServing, UnmatchedRequestsGetNotFoundOrNotAllowedThroughTheMiddleware) {
  TestServer server([&](http::Engine& e) {
    Install(e);
    e.GET("/:agentID", "hello", Hello);
    e.POST("/:agentID/chat", "chat", Hello);
  });
  struct Case {
    // Passed on to the client's parser: an answer to HEAD carries a Content-Length but no body
    // bytes.
    std::string request;
    bool head;
    int status;
    std::string allow;  // "": none
    std::string line;
  } cases[] = {
      {GetRequest("/a/b/c"), false, 404, "", "404 GET /a/b/c 127.0.0.1 []"},
      {GetRequest("/tutor/chat"), false, 405, "POST", "405 GET /tutor/chat 127.0.0.1 []"},
      {"HEAD /tutor/chat HTTP/1.1\r\nHost: t\r\n\r\n", true, 405, "POST", "405 HEAD /tutor/chat 127.0.0.1 []"},
      {"POST /tutor HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", false, 405, "GET, HEAD",
       "405 POST /tutor 127.0.0.1 []"},
      {"DELETE /tutor HTTP/1.1\r\nHost: t\r\n\r\n", false, 405, "GET, HEAD", "405 DELETE /tutor 127.0.0.1 []"},
      {"HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", true, 404, "", "404 HEAD / 127.0.0.1 []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Taken before the request is sent. Waiting for before + 1 ensures that back() is this
    // request's line and not the one from the previous case.
    const size_t before = Access().size();
    HttpResponse r = Exchange(server.port(), c.request, c.head);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-type"), "text/plain");
    // Header() yields "" for an absent field too, so presence is checked separately from the
    // value.
    EXPECT_EQ(r.Has("allow"), !c.allow.empty());
    EXPECT_EQ(r.Header("allow"), c.allow);
    const std::string body = c.status == 404 ? "404 page not found" : "405 method not allowed";
    // 18 for the 404 text and 22 for the 405 text. HEAD announces the same length as the other
    // methods, though its body is empty.
    EXPECT_EQ(r.Header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(r.body, c.head ? "" : body);
    ASSERT_TRUE(WaitFor([&] { return Access().size() == before + 1; }));
    EXPECT_EQ(Access().back(), c.line);
  }
}

TEST_F(EngineServing, TrailingSlashRedirectsRunNoMiddleware) {
  std::vector<std::string> debug;
  // The hook is process-wide and refers to a local vector, so it is installed before the server
  // starts and cleared before the test returns.
  http::SetDebugPrintHook([&](std::string_view m) { debug.emplace_back(m); });
  TestServer server([&](http::Engine& e) {
    Install(e);
    e.GET("/:agentID", "hello", Hello);
    e.POST("/:agentID/chat", "chat", Hello);
  });
  struct Case {
    std::string request;
    int status;
    std::string location;
  } cases[] = {
      {GetRequest("/tutor/?a=1&b=%20"), 301, "/tutor?a=1&b=%20"},
      {GetRequest("/tutor/"), 301, "/tutor"},
      {"POST /tutor/chat/ HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n[]", 307, "/tutor/chat"},
      // A decoded CR LF must not reach the header.
      {GetRequest("/x%0D%0ASet-Cookie:%20a=b/"), 301, "/x%0D%0ASet-Cookie:%20a=b"},
      {GetRequest("/%5Cevil.com/"), 301, "/%5Cevil.com"},
      // A Location longer than a header field holds.
      {GetRequest("/" + std::string(http::kMaxFieldBytes, 'a') + "/"), 414, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpResponse r = Exchange(server.port(), c.request);
    // GET is redirected with 301 and POST with 307, the status that obliges a client to repeat the
    // same method and body.
    EXPECT_EQ(r.status, c.status);
    // The slash is taken off the path in front of the query, and escapes stay as the client sent
    // them: /tutor/?a=1&b=%20 becomes /tutor?a=1&b=%20. In the 414 case the target would be "/"
    // plus kMaxFieldBytes letters, one byte more than the limit, so no Location is sent.
    EXPECT_EQ(r.Header("location"), c.location);
    EXPECT_FALSE(r.Has("set-cookie"));
  }
  HttpResponse home = Exchange(server.port(), GetRequest("/"));  // "/" is never redirected
  EXPECT_EQ(home.status, 404);
  ASSERT_TRUE(WaitFor([&] { return Access().size() == 1; }));  // the 404 only
  EXPECT_EQ(Access()[0], "404 GET / 127.0.0.1 []");
  http::SetDebugPrintHook(nullptr);
  // The prefix matches both GETs of /tutor/, with and without a query. The POST is a 307 and the
  // other rows have other paths.
  EXPECT_EQ(
      std::count_if(debug.begin(), debug.end(),
                    [](const std::string& m) { return m.starts_with("redirecting request 301: /tutor/ --> /tutor"); }),
      2);
}

TEST_F(EngineServing, StreamedWritesArriveAsSeparateChunksWhileTheHandlerRuns) {
  // Written by the test thread and read by the handler on a server thread, hence atomic. It is
  // declared before the server, so it outlives the threads that read it.
  std::atomic<bool> first_seen{false};
  TestServer server([&](http::Engine& e) {
    Install(e);
    e.GET("/stream", "stream", [&](Context& c) -> asio::awaitable<void> {
      c.Header("Content-Type", "text/event-stream");
      EXPECT_FALSE(c.HeadSent());
      // A false result means no error. Flushing with nothing written yet sends the head alone, and
      // from then on status and headers are fixed.
      EXPECT_FALSE(co_await c.Flush());
      EXPECT_TRUE(c.HeadSent());
      EXPECT_FALSE(co_await c.Write("data: one\n\n"));
      // Waiting on a timer gives the connection's thread back to the loop between looks at the
      // flag; a blocking wait would hold the thread.
      asio::steady_timer timer(c.Executor());
      while (!first_seen) {  // the client has the first chunk before the second is written
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
      }
      EXPECT_FALSE(co_await c.Write("data: two\n\n"));
      EXPECT_FALSE(co_await c.Write(""));  // nothing, not the last chunk
      c.String(500, "tail");               // the status stays as sent
    });
  });
  RawClient client(server.port());
  client.Send(GetRequest("/stream"));
  // On the wire the first chunk is its size, b for 11 bytes, then the data and a closing CRLF.
  // Searching for the text with that CRLF shows the whole chunk has arrived, and only then is the
  // handler let go on. If the server held writes back until the handler ended, neither side could
  // proceed.
  client.ReadUntil([](const std::string& got) { return got.find("data: one\n\n\r\n") != std::string::npos; });
  first_seen = true;
  // The buffer has not been cleared, so raw begins with the head and the first chunk and can be
  // parsed as one response.
  const std::string raw = client.ReadUntil([](const std::string& got) { return ParseResponse(got).complete; });
  HttpResponse r = ParseResponse(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/event-stream");
  // The head left before the body's size was known, so the body has to be chunked. The list below
  // also shows that the empty write added no chunk and that String() after the head became an
  // ordinary last piece.
  EXPECT_FALSE(r.Has("content-length"));
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"data: one\n\n", "data: two\n\n", "tail"}));
  ASSERT_TRUE(WaitFor([&] { return Access().size() == 1; }));
  EXPECT_EQ(Access()[0], "200 GET /stream 127.0.0.1 []");
}

TEST_F(EngineServing, WholeAnswersCarryTheirLengthAndHeadDropsTheBody) {
  TestServer server([&](http::Engine& e) {
    Install(e);
    e.GET("/:agentID", "hello", Hello);
    e.HEAD("/:agentID", "hello", Hello);
    // A fixed path with no HEAD route of its own. It sets a type and a status but no body, so the
    // answer must carry Content-Length 0 and the type as set.
    e.GET("/json/x", "json", [](Context& c) -> asio::awaitable<void> {
      c.Header("Content-Type", "text/event-stream");  // kept: Data sets a type only when none is set
      c.Status(500);
      co_return;
    });
    e.POST("/echo", "echo", [](Context& c) -> asio::awaitable<void> {
      c.JSON(201, c.Body());
      co_return;
    });
  });
  HttpResponse r = Exchange(server.port(), GetRequest("/tutor"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  // "hello tutor" is 5 + 1 + 5 = 11 bytes. The HEAD answer below must state the same number.
  EXPECT_EQ(r.Header("content-length"), "11");
  EXPECT_EQ(r.body, "hello tutor");
  EXPECT_TRUE(r.Has("date"));

  RawClient head(server.port());
  // Both requests go out in one send on one connection. The GET's answer must begin exactly at
  // first.size; body bytes sent for the HEAD would land there and spoil the second parse.
  head.Send("HEAD /tutor HTTP/1.1\r\nHost: t\r\n\r\n" + GetRequest("/tutor"));
  const std::string raw = head.ReadUntil([](const std::string& got) {
    HttpResponse first = ParseResponse(got, true);
    return first.complete && ParseResponse(std::string_view(got).substr(first.size)).complete;
  });
  HttpResponse first = ParseResponse(raw, true);
  EXPECT_EQ(first.Header("content-length"), "11");
  EXPECT_EQ(ParseResponse(std::string_view(raw).substr(first.size)).body, "hello tutor");  // nothing in between

  // HEAD without a route of its own takes GET's: the same head, no body.
  r = Exchange(server.port(), "HEAD /json/x HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("content-type"), "text/event-stream");
  EXPECT_EQ(r.Header("content-length"), "0");
  EXPECT_EQ(r.body, "");

  r = Exchange(server.port(), GetRequest("/json/x"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("content-type"), "text/event-stream");
  EXPECT_EQ(r.body, "");

  // JSON() sends the text it is given: [1,2,3] comes back as the same seven bytes, not as a quoted
  // string.
  r = Exchange(server.port(), "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\n[1,2,3]");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "[1,2,3]");
}

TEST_F(EngineServing, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  TestServer server([&](http::Engine& e) { e.GET("/:agentID", "hello", Hello); });
  RawClient client(server.port());
  // The server may receive all three requests in one read, so it must keep what follows the first
  // and answer in turn. The last asks for a close, which is what lets ReadAll come to an end.
  client.Send(GetRequest("/one") + GetRequest("/two") + "GET /three HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const std::string raw = client.ReadAll();
  EXPECT_TRUE(client.closed());
  std::vector<std::string> bodies;
  for (std::string_view rest = raw; !rest.empty();) {
    HttpResponse r = ParseResponse(rest);
    // Ends the test at bytes that are not a response. Without it, a parse result of size 0 would
    // leave rest unchanged and the loop would never finish.
    ASSERT_NE(r.status, 0) << rest;
    bodies.push_back(r.body);
    rest.remove_prefix(r.size);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"hello one", "hello two", "hello three"}));

  // HTTP/1.0 without keep-alive: one answer, then the close.
  RawClient old(server.port());
  // HTTP/1.0 closes by default, and it does not require a Host field.
  old.Send("GET /four HTTP/1.0\r\n\r\n");
  HttpResponse r = ParseResponse(old.ReadAll());
  EXPECT_TRUE(old.closed());
  EXPECT_EQ(r.body, "hello four");
}

TEST_F(EngineServing, OverLimitRequestsAreRefusedWithAnAnswer) {
  TestServer server([&](http::Engine& e) {
    Install(e);
    e.POST("/:agentID/chat", "size", [](Context& c) -> asio::awaitable<void> {
      c.String(200, std::to_string(c.Body().size()));
      co_return;
    });
  });
  {  // A body at the limit is read whole.
    RawClient client(server.port());
    // The literal must equal kTestLimits.max_body_bytes, which sets the size of the body sent
    // next. The cases below go one over it: 16777217 as a length, and the chunk size 1000001,
    // which is the same number in hexadecimal.
    client.Send("POST /t/chat HTTP/1.1\r\nHost: t\r\nContent-Length: 16777216\r\n\r\n");
    client.Send(std::string(kTestLimits.max_body_bytes, 'x'));
    HttpResponse r =
        ParseResponse(client.ReadUntil([](const std::string& got) { return ParseResponse(got).complete; }));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "16777216");
  }
  // A body over the limit gets 413 as JSON, whether its length is announced or found while reading
  // chunks. Oversize heads, fields and trailers get 431 and malformed input 400, both as plain
  // text.
  struct Case {
    std::string request;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"POST /t/chat HTTP/1.1\r\nHost: t\r\nContent-Length: 16777217\r\n\r\n", 413, "application/json; charset=utf-8",
       R"({"error":"request too large"})"},
      {"POST /t/chat HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n" +
           std::string(kTestLimits.max_body_bytes + 1, 'x') + "\r\n0\r\n\r\n",
       413, "application/json; charset=utf-8", R"({"error":"request too large"})"},
      {"GET /t HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(http::kMaxHeaderBytes, 'h') + "\r\n\r\n", 431,
       "text/plain; charset=utf-8", "431 Request Header Fields Too Large"},
      // One field larger than Beast's field table holds: refused, not thrown.
      {"GET /t HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(http::kMaxFieldBytes + 1, 'a') + "\r\n\r\n", 431,
       "text/plain; charset=utf-8", "431 Request Header Fields Too Large"},
      {"GET /t HTTP/1.1\r\nHost: t\r\n" + std::string(http::kMaxFieldBytes + 1, 'a') + ": v\r\n\r\n", 431,
       "text/plain; charset=utf-8", "431 Request Header Fields Too Large"},
      {"POST /t/chat HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
           std::string(http::kMaxFieldBytes + 1, 't') + "\r\n\r\n",
       431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large"},
      // Framings that a proxy in front might read otherwise; what follows
      // the head must not run as a request of its own.
      {"POST /t/chat HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
       400, "text/plain; charset=utf-8", "400 Bad Request"},
      {"POST /t/chat HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
       400, "text/plain; charset=utf-8", "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "text/plain; charset=utf-8", "400 Bad Request"},
      {"NOT A REQUEST\r\n\r\n", 400, "text/plain; charset=utf-8", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case needs a new connection, because a refusal closes the one it came on.
    RawClient client(server.port());
    client.Send(c.request);
    // Reads up to the close, so an answer to the request appended in some cases would be in raw as
    // well. Just the first answer is parsed here; an appended request that ran would show up in
    // the access count after the loop, since even a 404 passes through the middleware.
    const std::string raw = client.ReadAll();
    HttpResponse r = ParseResponse(raw);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-type"), c.type);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(client.closed());
  }
  // Only the request at the limit reached the routes; its line may come after its answer.
  ASSERT_TRUE(WaitFor([&] { return Access().size() == 1; }));
}

TEST_F(EngineServing, HeadsAProxyCouldReadAnotherWayGet400) {
  TestServer server([&](http::Engine& e) {
    Install(e);
    e.GET("/:agentID", "hello", Hello);
    e.POST("/:agentID/chat", "size", [](Context& c) -> asio::awaitable<void> {
      c.String(200, std::to_string(c.Body().size()));
      co_return;
    });
  });
  // What follows a refused head must not run as a request of its own.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  // The 200 rows mark the other side of the rule: HTTP/1.0 may omit Host, and "chunked" alone is
  // accepted. Both end their connection, one by version and one by its Connection field, so
  // ReadAll returns for them too.
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"HTTP/1.1 without Host", "GET /t HTTP/1.1\r\n\r\n" + smuggled, 400},
      {"two Hosts", "GET /t HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n" + smuggled, 400},
      {"HTTP/1.0 with two Hosts", "GET /t HTTP/1.0\r\nHost: t\r\nHost: u\r\n\r\n", 400},
      {"a folded field", "GET /t HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n 2\r\n\r\n" + smuggled, 400},
      {"gzip, chunked",
       "POST /t/chat HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled,
       400},
      {"gzip, then chunked",
       "POST /t/chat HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n" +
           smuggled,
       400},
      {"HTTP/1.0 without Host", "GET /t HTTP/1.0\r\n\r\n", 200},
      {"exactly chunked",
       "POST /t/chat HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.Send(c.request);
    const std::string raw = client.ReadAll();
    const HttpResponse r = ParseResponse(raw);
    EXPECT_EQ(r.status, c.status);
    // GET /smuggled would match /:agentID here and be answered. A first response as long as all
    // the bytes received shows that nothing was answered after it.
    EXPECT_EQ(r.size, raw.size()) << "more than one answer: " << raw;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "400 Bad Request");
    }
    EXPECT_TRUE(client.closed());
  }
  // Only the two that were read reached the routes.
  ASSERT_TRUE(WaitFor([&] { return Access().size() == 2; }));
  std::vector<std::string> lines = Access();
  // The two lines come from different connections, which different threads may serve, so their
  // order is not fixed.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"200 GET /t 127.0.0.1 []", "200 POST /t/chat 127.0.0.1 []"}));
}

TEST_F(EngineServing, AnOversizeFieldEndsItsOwnConnectionOnly) {
  TestServer server([&](http::Engine& e) {
    Install(e);
    e.GET("/:agentID", "hello", Hello);
  });
  // Opened first and left idle while the other connections are refused, to show that a refusal
  // does not end the thread or its other connections.
  RawClient kept(server.port());
  auto answered = [](const std::string& got) { return ParseResponse(got).complete; };
  kept.Send(GetRequest("/before"));
  EXPECT_EQ(ParseResponse(kept.ReadUntil(answered)).body, "hello before");
  // Drops the first answer. Otherwise the next ReadUntil would be satisfied at once by "hello
  // before".
  kept.Clear();

  for (int i = 0; i < 4; ++i) {  // on both threads
    RawClient hostile(server.port());
    // The field is too large for the parser's table, so it must turn into a 431 instead of an
    // exception that escapes into the event loop.
    hostile.Send("GET /t HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(65534, 'a') + "\r\n\r\n");
    EXPECT_EQ(ParseResponse(hostile.ReadAll()).status, 431);
    EXPECT_TRUE(hostile.closed());
  }
  // The connection opened before goes on, and new ones are served.
  kept.Send(GetRequest("/after"));
  EXPECT_EQ(ParseResponse(kept.ReadUntil(answered)).body, "hello after");
  EXPECT_EQ(Exchange(server.port(), GetRequest("/new")).body, "hello new");
}

TEST_F(EngineServing, AThrowingHandlerOnTheLoopIsReportedAndTheThreadGoesOn) {
  std::mutex mu;
  std::vector<std::string> errors;
  // The hook is called on server threads, so the vector is guarded here and wherever the test
  // reads it.
  http::SetErrorPrintHook([&](std::string_view message) {
    std::lock_guard lock(mu);
    errors.emplace_back(message);
  });
  TestServer server([&](http::Engine& e) {
    Install(e);
    // The posted function runs after the handler has let go of the thread, outside the recovery
    // layer, so its exception surfaces from the event loop itself. The handler's own answer is not
    // affected.
    e.GET("/:agentID", "throws later", [](Context& c) -> asio::awaitable<void> {
      // Work of the connection's thread that fails outside any coroutine.
      asio::post(c.Executor(), [] { throw std::runtime_error("injected fault"); });
      c.String(200, "ok");
      co_return;
    });
  });
  // Six requests are more than the server's two threads. If a thread ended at its first exception,
  // later requests would find none left to answer them.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Exchange(server.port(), GetRequest("/x")).body, "ok") << i;
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return errors.size() == 6;
  }));
  {
    std::lock_guard lock(mu);
    for (const std::string& e : errors) EXPECT_EQ(e, "a handler failed: injected fault");
  }
  // Cleared while errors and mu still exist, as the hook refers to both.
  http::SetErrorPrintHook(nullptr);
}

// Every thread takes new connections: one held by a long handler does not
// keep a new connection waiting in the backlog.
TEST_F(EngineServing, ANewConnectionIsTakenByAThreadThatIsFree) {
  // entered tells the test that the handler now occupies its thread, and release lets the handler
  // finish. A promise can be set once, so /busy must be requested once.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server([&](http::Engine& e) {
    Install(e);
    e.GET("/busy", "holds its thread", [&](Context& c) -> asio::awaitable<void> {
      entered.set_value();
      released.wait();  // work that does not yield, as a long computation would
      c.String(200, "done");
      co_return;
    });
    e.GET("/free", "answers", [](Context& c) -> asio::awaitable<void> {
      c.String(200, "free");
      co_return;
    });
  });
  RawClient busy(server.port());
  ASSERT_TRUE(busy.Send(GetRequest("/busy")));
  // Without this wait the second client could connect before any thread is blocked, and the test
  // would prove nothing.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  RawClient other(server.port());
  ASSERT_TRUE(other.Send(GetRequest("/free")));
  const bool answered = other.ReadFor("free");
  // Released before the result is checked, so a failed expectation does not leave the handler
  // blocked while the server shuts down.
  release.set_value();
  EXPECT_TRUE(answered) << other.received();
  EXPECT_TRUE(busy.ReadFor("done")) << busy.received();
}

TEST_F(EngineServing, AccessLayerSeesStatusPathQueryAndErrors) {
  // These put the two sides in order: the handler reports that the request has arrived, the client
  // resets, and only then does the handler produce its answer.
  std::atomic<bool> request_in{false}, client_gone{false};
  TestServer server([&](http::Engine& e) {
    Install(e);
    e.GET("/:agentID", "plain", [](Context& c) -> asio::awaitable<void> {
      if (c.Param("agentID") == "err") {
        c.AddError("first");
        c.AddError("second");
      }
      co_return;  // no status set: 200
    });
    e.GET("/gone/x", "gone", [&](Context& c) -> asio::awaitable<void> {
      request_in = true;
      asio::steady_timer timer(c.Executor());
      while (!client_gone) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
      }
      // 8 << 20 is 8388608 bytes. The write meets a connection that is already reset; its failure
      // is added to the request's errors while the logged status stays 200.
      c.Data(200, "application/octet-stream", std::string(8 << 20, 'z'));
    });
  });
  // The logged path is decoded and the query is not: /a%20b?q=%20 is logged as "/a b?q=%20". An
  // empty query loses its question mark, and added errors are numbered from 1, one to a line.
  struct Case {
    std::string target;
    std::string line;
  } cases[] = {
      {"/x?a=1", "200 GET /x?a=1 127.0.0.1 []"},
      {"/x?", "200 GET /x 127.0.0.1 []"},
      {"/a%20b?q=%20", "200 GET /a b?q=%20 127.0.0.1 []"},
      {"/err", "200 GET /err 127.0.0.1 [Error #01: first\nError #02: second\n]"},
  };
  for (const auto& c : cases) {
    const size_t before = Access().size();
    EXPECT_EQ(Exchange(server.port(), GetRequest(c.target)).status, 200);
    ASSERT_TRUE(WaitFor([&] { return Access().size() == before + 1; }));
    EXPECT_EQ(Access().back(), c.line);
  }

  // The answer cannot be written: the framework's error reaches the line.
  const size_t before = Access().size();
  {
    RawClient client(server.port());
    client.Send(GetRequest("/gone/x"));
    EXPECT_TRUE(WaitFor([&] { return request_in.load(); }));  // the reset comes after the request
    client.Reset();
  }
  client_gone = true;
  ASSERT_TRUE(WaitFor([&] { return Access().size() == before + 1; }));
  // The ports differ on each run, and the system may report either a broken pipe or a reset. The
  // whole line has to match, including the line break after the error.
  EXPECT_TRUE(std::regex_match(
      Access().back(),
      std::regex(
          R"(200 GET /gone/x 127\.0\.0\.1 \[Error #01: write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: write: (broken pipe|connection reset by peer)\n\])")))
      << Access().back();
}

TEST_F(EngineServing, ClientAddressComesFromTrustedProxiesOnly) {
  auto echo = [](Context& c) -> asio::awaitable<void> {
    c.String(200, c.ClientIP());
    co_return;
  };
  const std::string forwarded = GetRequest("/ip", "X-Forwarded-For: 203.0.113.7\r\n");
  {
    // With no proxy range set, X-Forwarded-For is ignored and the socket's peer address is used.
    TestServer server([&](http::Engine& e) { e.GET("/ip", "ip", echo); });
    EXPECT_EQ(Exchange(server.port(), forwarded).body, "127.0.0.1");
  }
  TestServer server([&](http::Engine& e) {
    e.SetTrustedProxies(*http::ParseTrustedProxies("127.0.0.0/8"));
    e.GET("/ip", "ip", echo);
  });
  EXPECT_EQ(Exchange(server.port(), forwarded).body, "203.0.113.7");
  EXPECT_EQ(Exchange(server.port(), GetRequest("/ip", "X-Forwarded-For: nope\r\nX-Real-IP: 203.0.113.8\r\n")).body,
            "203.0.113.8");
}

// ---- recovery ----

const std::regex kOpening(R"(\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

TEST_F(EngineServing, AThrowingHandlerGets500AReportAndNoAccessRecord) {
  TestServer server([&](http::Engine& e) {
    Install(e);
    e.GET("/boom", "boom", [](Context& c) -> asio::awaitable<void> {
      c.Header("X-Kept", "yes");
      // The co_return after the throw is never reached but is needed: without it the lambda would
      // be a plain function that throws when called instead of when awaited.
      throw std::runtime_error("something broke");
      co_return;
    });
    e.GET("/late", "late", [](Context& c) -> asio::awaitable<void> {
      (void)co_await c.Write("partial");
      throw std::runtime_error("late failure");
    });
  });
  // The Authorization value must show up in the report as "*", while the other fields are printed
  // as sent.
  HttpResponse r = Exchange(server.port(), GetRequest("/boom", "Authorization: Bearer secret\r\nUser-Agent: t/1\r\n"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("content-length"), "0");
  // Recovery replaces the status but keeps the headers that the handler had set before it threw.
  EXPECT_EQ(r.Header("x-kept"), "yes");

  // The head is out already: the status stays and the stream just ends.
  HttpResponse late = Exchange(server.port(), GetRequest("/late"));
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.chunks, std::vector<std::string>{"partial"});

  ASSERT_TRUE(WaitFor([&] { return reports->Writes().size() == 2; }));
  // Both exceptions passed through the access layer before it could write its line.
  EXPECT_TRUE(Access().empty());
  const std::string report = reports->Writes()[0];
  std::smatch m;
  // The match refers into report, so report has to be a named string that outlives m; the suffix
  // below is copied out. Position 0 shows that nothing comes before the coloured opening.
  ASSERT_TRUE(std::regex_search(report, m, kOpening)) << report;
  EXPECT_EQ(m.position(), 0);
  const std::string rest = m.suffix();
  // The request's lines keep their CRLF and are followed by the error text. [^]* takes any
  // characters, line breaks included, up to the colour reset, so the text in between is left open.
  const std::regex layout(R"(\[Recovery\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d panic recovered:\n)"
                          R"(GET /boom HTTP/1\.1\r\nHost: test\r\nAuthorization: \*\r\nUser-Agent: t/1\r\n\r\n\n)"
                          R"(something broke\n[^]*\x1b\[0m\n)");
  EXPECT_TRUE(std::regex_match(rest, layout)) << rest;
  EXPECT_EQ(report.find("secret"), std::string::npos);
}

TEST_F(EngineServing, ReleaseModeLeavesTheRequestOutOfTheReport) {
  // The mode is process-wide. It is put back after the server's scope ends and before the first
  // ASSERT outside that scope, so a failure there cannot leave release mode on for later tests.
  http::SetMode(http::Mode::kRelease);
  {
    TestServer server([&](http::Engine& e) {
      Install(e);
      e.GET("/boom", "boom", [](Context&) -> asio::awaitable<void> {
        throw std::logic_error("bad state");
        co_return;
      });
    });
    EXPECT_EQ(Exchange(server.port(), GetRequest("/boom")).status, 500);
  }
  http::SetMode(http::Mode::kDebug);
  ASSERT_EQ(reports->Writes().size(), 1u);
  const std::string report = reports->Writes()[0];
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(panic recovered:\nbad state\n)"))) << report;
  EXPECT_EQ(report.find("GET /boom"), std::string::npos);
}

TEST_F(EngineServing, ABrokenConnectionGetsTheShortReportAndNothingSent) {
  TestServer server([&](http::Engine& e) {
    Install(e);
    e.GET("/pipe", "pipe", [](Context&) -> asio::awaitable<void> {
      // Stands in for a failed write to the client. Recovery must not attempt a 500 on such a
      // connection, so the client reads nothing but the close.
      throw boost::system::system_error(asio::error::broken_pipe, "write");
      co_return;
    });
  });
  RawClient client(server.port());
  client.Send(GetRequest("/pipe"));
  EXPECT_EQ(client.ReadAll(), "");
  EXPECT_TRUE(client.closed());
  ASSERT_TRUE(WaitFor([&] { return reports->Writes().size() == 1; }));
  const std::string report = reports->Writes()[0];
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, kOpening));
  const std::string rest = m.suffix();
  // The short report starts with the error text, without the "[Recovery]" heading. [^\n]* allows
  // for details that some Boost releases append to what().
  EXPECT_TRUE(std::regex_match(
      rest, std::regex(R"(write: Broken pipe[^\n]*\nGET /pipe HTTP/1\.1\r\nHost: test\r\n\r\n\x1b\[0m\n)")))
      << rest;
  EXPECT_TRUE(Access().empty());
}

TEST(IsBrokenConnection, LooksAtTheSystemErrorText) {
  // Takes the exception by its own type, because make_exception_ptr stores a copy of the static
  // type and a base-class parameter would slice it.
  auto as_ptr = [](auto e) { return std::make_exception_ptr(e); };
  EXPECT_TRUE(http::IsBrokenConnection(as_ptr(boost::system::system_error(asio::error::broken_pipe))));
  EXPECT_TRUE(http::IsBrokenConnection(as_ptr(boost::system::system_error(asio::error::connection_reset))));
  EXPECT_TRUE(http::IsBrokenConnection(as_ptr(std::system_error(EPIPE, std::generic_category()))));
  EXPECT_FALSE(http::IsBrokenConnection(as_ptr(boost::system::system_error(asio::error::timed_out))));
  // The words alone are not enough: a runtime_error with the same text is not a system error. The
  // timed_out case shows the reverse, a system error of another kind.
  EXPECT_FALSE(http::IsBrokenConnection(as_ptr(std::runtime_error("broken pipe"))));
}

// ---- mode and debug messages ----

TEST(DebugMessages, GoToTheHookInDebugModeOnly) {
  std::vector<std::string> messages;
  // Set before the engine is built, because the debug-mode warning comes ahead of the route lines.
  http::SetDebugPrintHook([&](std::string_view m) { messages.emplace_back(m); });
  {
    http::Engine e(kTestLimits);
    e.Use(http::RecoveryWithWriter(std::make_shared<RecordSink>()));
    e.GET("/:agentID", "handleWithRendenedTemplate", Hello);
    e.StaticFS("/assets", {});
    e.SetTrustedProxies(*http::ParseTrustedProxies("0.0.0.0/0"));
    ASSERT_TRUE(e.Listen("127.0.0.1:0"));
  }
  // Fatal, since the lines below index into the vector. The six are the mode warning, one GET
  // route, the GET and HEAD routes of StaticFS, the proxy warning and the listening line.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_NE(messages[0].find("[WARNING] Running in \"debug\" mode"), std::string::npos);
  // The method is padded to 6 columns and the path to 25. The two handlers are the recovery layer
  // and the route's own.
  EXPECT_EQ(messages[1], "GET    /:agentID                 --> handleWithRendenedTemplate (2 handlers)");
  EXPECT_EQ(messages[2], "GET    /assets/*filepath         --> http.StaticFS (2 handlers)");
  EXPECT_EQ(messages[3], "HEAD   /assets/*filepath         --> http.StaticFS (2 handlers)");
  EXPECT_NE(messages[4].find("trusted all proxies"), std::string::npos);
  // Shows the address as it was given, with port 0, and not the port that the system chose.
  EXPECT_EQ(messages[5], "Listening and serving HTTP on 127.0.0.1:0");

  messages.clear();
  // The hook stays installed, so an empty list shows that the mode silences the messages.
  http::SetMode(http::Mode::kRelease);
  {
    http::Engine e(kTestLimits);
    e.GET("/", "home", Hello);
  }
  http::SetMode(http::Mode::kDebug);
  http::SetDebugPrintHook(nullptr);
  EXPECT_TRUE(messages.empty());
}

TEST(Listen, ReportsAddressErrors) {
  http::Engine first(kTestLimits);
  // Port 0 lets the system choose a free port, which Listen returns. The first engine stays alive
  // to hold it, so the second one's bind must fail.
  auto port = first.Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  http::Engine second(kTestLimits);
  const std::string in_use = "127.0.0.1:" + std::to_string(*port);
  // Run returns here because the bind fails; with a free port it would go on to serve and block
  // the test.
  EXPECT_EQ(second.Run(in_use).message(), "listen tcp " + in_use + ": bind: address already in use");
  // A missing port, an IPv6 address without brackets, an unknown service name and a port above
  // 65535 each give their own message.
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"7120", "listen tcp: address 7120: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {":no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {":70000", "listen tcp: address 70000: invalid port"},
  };
  for (const auto& c : cases) {
    http::Engine e(kTestLimits);
    auto r = e.Listen(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Listen, EmptyHostListensOnIPv4AndIPv6) {
  auto echo = [](Context& c) -> asio::awaitable<void> {
    c.String(200, c.ClientIP());
    co_return;
  };
  http::Engine e(kTestLimits);
  e.GET("/", "home", echo);
  auto port = e.Listen(":0");
  // Placed before the thread starts: leaving the function with a joinable std::thread would end
  // the program. The checks after it are therefore EXPECT, which let the test reach Stop and join.
  ASSERT_TRUE(port);
  std::thread serving([&] { (void)e.Serve(); });
  EXPECT_EQ(Exchange(*port, GetRequest("/")).body, "127.0.0.1");  // IPv4-mapped peer, dotted
  // The false is the HEAD flag. The final true selects IPv6, so the same listener must report the
  // peer as ::1.
  EXPECT_EQ(Exchange(*port, GetRequest("/"), false, true).body, "::1");
  // Serve blocks its thread until the engine is stopped, so joining first would wait forever.
  e.Stop();
  serving.join();
}

}  // namespace
