// Hostile requests against the real binary: bodies past the limit, deep and
// huge JSON, invalid UTF-8, line breaks smuggled into paths, oversize and
// never-ending heads and fields, held bodies, foreign content types; and a
// hostile model, agent folder or log reader. Each gets its answer, nothing
// crashes, nothing leaks into a response header or forges a log record, and
// the service goes on serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/service_fixture.h"

namespace {

using namespace test_support;

constexpr std::string_view kDone = "data: [DONE]";
// The body limit of the tests of huge bodies (the default is 2 MiB).
constexpr const char* kSixteenMiB = "16777216";

// Sends `bytes` from a thread of its own while reading the answer, so that a
// server that answers early and stops reading cannot block the test.
std::string SendWhileReading(int port, const std::string& bytes) {
  RawClient client(port);
  if (!client.connected()) return "";
  std::thread sender([&client, &bytes] {
    for (size_t off = 0; off < bytes.size(); off += 1 << 16) {
      if (!client.Send(std::string_view(bytes).substr(off, 1 << 16))) break;
    }
  });
  // A cap for a hang only: the largest bodies take an instrumented service
  // and model on a loaded machine tens of seconds.
  std::string got = client.ReadAll(120s);
  client.Shutdown();
  sender.join();
  return got;
}

struct EndlessSend {
  std::string answer;
  bool closed = false;  // by the server
  size_t sent = 0;      // bytes after the head when the sender stopped
};

// Sends `head`, then `piece` over and over up to `total` bytes, from a
// thread of its own while reading the answer; the sender stops when the
// server takes no more bytes.
EndlessSend SendEndlessly(int port, const std::string& head, const std::string& piece, size_t total) {
  EndlessSend out;
  RawClient client(port);
  if (!client.connected()) return out;
  std::atomic<size_t> sent{0};
  std::thread sender([&client, &head, &piece, total, &sent] {
    if (!client.Send(head)) return;
    std::string block;
    while (block.size() < (64u << 10)) block += piece;
    while (sent < total) {
      const size_t n = std::min(block.size(), total - sent);
      if (!client.Send(std::string_view(block).substr(0, n))) break;
      sent += n;
    }
  });
  out.closed = client.ReadToEnd(120s);
  out.answer = client.received();
  client.Shutdown();
  sender.join();
  out.sent = sent;
  return out;
}

std::string PostRaw(const std::string& body) {
  return "POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A figure of /proc/PID/status in KiB ("VmPeak", "VmRSS" ...); -1 when absent.
long StatusKiB(pid_t pid, const std::string& name) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + name + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + name.size() + 2);
}

// The texts of the content events of an event-stream body, joined.
std::string ContentText(const std::string& body) {
  std::string text;
  for (size_t at = body.find("data: {\"content\""); at != std::string::npos;
       at = body.find("data: {\"content\"", at + 1)) {
    const size_t end = body.find("\n\n", at);
    text += boost::json::parse(body.substr(at + 6, end - at - 6)).at("content").as_string();
  }
  return text;
}

// The lines of `log` that contain `what`.
std::vector<std::string> LinesWith(const std::string& log, std::string_view what) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < log.size();) {
    const size_t end = std::min(log.find('\n', start), log.size());
    const std::string line = log.substr(start, end - start);
    if (line.find(what) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class HostileInput : public ServiceFixture {
 protected:
  void Start(std::map<std::string, std::optional<std::string>> extra_env = {}, std::string level = "inf") {
    WriteAgent("tutor", "Tutor");
    ServiceFixture::Start(
        {.model_args = {"--script", "text=ok delay=0", "--quiet"}, .env = extra_env, .args = {"-level", level}});
  }
  // The service answers a page and an exchange.
  void ExpectServing() {
    EXPECT_TRUE(service_->process().Running());
    EXPECT_EQ(Get(port(), "/tutor").status, 200);
    const HttpResponse r = PostJSON(port(), "/tutor/chat", ChatBody("still there?"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with(kDone)) << r.body;
  }
};

TEST_F(HostileInput, BodyLimitHoldsForStreamedBodiesAndAdmitsExactly16MiB) {
  Start({{"BRINMOOR_MAX_CHAT_BYTES", kSixteenMiB}});
  // A chunked body announces no length: the limit must hold as it streams in.
  std::string chunked =
      "POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string block(1 << 20, 'a');
  for (int i = 0; i < 17; ++i) chunked += "100000\r\n" + block + "\r\n";
  chunked += "0\r\n\r\n";
  HttpResponse r = ParseResponse(SendWhileReading(port(), chunked));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"request too large"})");

  // A body of exactly 16 MiB is served, and its message audited whole.
  const std::string open = R"([{"role":"user","content":")", close = R"("}])";
  const std::string body = open + std::string((16u << 20) - open.size() - close.size(), 'm') + close;
  ASSERT_EQ(body.size(), 16u << 20);
  r = ParseResponse(SendWhileReading(port(), PostRaw(body)));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with(kDone)) << r.body.substr(0, 300);
  ASSERT_EQ(AuditLines().size(), 1u);
  EXPECT_EQ(boost::json::parse(AuditLines()[0]).at("userMsg").as_string().size(),
            body.size() - open.size() - close.size());
  ExpectServing();
}

TEST_F(HostileInput, DeepAndHugeJsonGetAnAnswerNotACrash) {
  Start({{"BRINMOOR_MAX_CHAT_BYTES", kSixteenMiB}});
  const std::string deep_objects = Repeat(R"({"a":)", 20000) + "1" + std::string(20000, '}');
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"a million open brackets", std::string(1000000, '['), 400},
      {"a million nested arrays, closed", std::string(1000000, '[') + std::string(1000000, ']'), 400},
      {"20,000 nested objects in an ignored member", R"([{"role":"user","content":"x","extra":)" + deep_objects + "}]",
       400},
      {"9,000 nested arrays in an ignored member",
       R"([{"role":"user","content":"x","extra":)" + std::string(9000, '[') + std::string(9000, ']') + "}]", 200},
      {"a number of a million digits in an ignored member",
       R"([{"role":"user","content":"x","n":1)" + std::string(1000000, '0') + "}]", 200},
      {"200,000 messages",
       "[" + Repeat(R"({"role":"user","content":"m"},)", 200000) + R"({"role":"user","content":"x"}])", 200},
      {"two million escapes in one message", R"([{"role":"user","content":")" + Repeat("\\u00e9", 2000000) + R"("}])",
       200},
  };
  size_t exchanges = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = ParseResponse(SendWhileReading(port(), PostRaw(c.body)));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      ++exchanges;
      EXPECT_TRUE(r.body.ends_with(kDone)) << r.body.substr(0, 300);
    } else {
      EXPECT_EQ(r.body, R"({"error":"invalid request"})");
    }
    ASSERT_TRUE(service_->process().Running()) << service_->process().Stderr();
  }
  const std::vector<std::string> audit = AuditLines();
  ASSERT_EQ(audit.size(), exchanges);
  EXPECT_EQ(boost::json::parse(audit.back()).at("userMsg").as_string(), Repeat("\u00e9", 2000000));
  ExpectServing();
}

TEST_F(HostileInput, InvalidUtf8BecomesReplacementCharactersInAValidAuditLine) {
  Start();
  // Bytes that are not UTF-8: a stray FF FE, an overlong "/", an encoded
  // surrogate, a truncated sequence, a lone escaped surrogate; then a control
  // character and the characters the encoder escapes.
  const std::string content = "bad \xff\xfe \xc0\xaf \xed\xa0\x80 \xe2\x82 end \\ud800 x\\u0001 <&> \\u2028";
  const std::string body = R"([{"role":"user","content":")" + content + R"("}])";
  const HttpResponse r = ParseResponse(SendWhileReading(port(), PostRaw(body)));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with(kDone));
  const std::vector<std::string> audit = AuditLines();
  ASSERT_EQ(audit.size(), 1u);
  const std::string& line = audit[0];
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);  // strict: rejects invalid UTF-8
  ASSERT_FALSE(ec) << ec.message() << ": " << line;
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(v.at("userMsg").as_string(), "bad " + fffd + fffd + " " + fffd + fffd + " " + fffd + fffd + fffd + " " +
                                             fffd + fffd + " end " + fffd + " x\x01 <&> \xe2\x80\xa8");
  EXPECT_NE(line.find(R"(x\u0001 \u003c\u0026\u003e \u2028")"), std::string::npos) << line;
  ExpectServing();
}

TEST_F(HostileInput, LineBreaksInPathsNeverReachAResponseHeader) {
  Start();
  struct Case {
    const char* name;
    std::string request_line;
    int status;
    std::string location;  // expected Location header; empty: none
  };
  const Case cases[] = {
      {"encoded CR LF in an agent ID, redirected", "GET /%0d%0aSet-Cookie:%20a=1/", 301, "/%0D%0ASet-Cookie:%20a=1"},
      {"upper-case escapes, chat route, redirected", "POST /%0D%0AX-Injected:%201/chat/", 307,
       "/%0D%0AX-Injected:%201/chat"},
      {"encoded CR LF in the query of a redirect", "GET /tutor/?q=%0d%0aX-Injected:%201", 301,
       "/tutor?q=%0d%0aX-Injected:%201"},
      {"encoded LF alone", "GET /tutor%0aX-Injected:%201/avatar.webp/", 301, "/tutor%0AX-Injected:%201/avatar.webp"},
      {"encoded CR LF in an asset name", "GET /assets/logo.png%0d%0aX-Injected:%201", 404, ""},
      {"raw CR in the target", "GET /tu\rX-Injected: 1/", 400, ""},
      {"raw LF in the target", "GET /tu\nX-Injected: 1/", 400, ""},
  };
  static const std::regex header_line("[A-Za-z0-9-]+: [^\r\n]*");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = RawExchange(port(), c.request_line +
                                                    " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                                    "Connection: close\r\n\r\n");
    const HttpResponse r = ParseResponse(raw);
    EXPECT_EQ(r.status, c.status) << raw;
    EXPECT_EQ(r.Header("location"), c.location);
    EXPECT_FALSE(r.Has("x-injected"));
    EXPECT_FALSE(r.Has("set-cookie"));
    // Every line of the head is a status line or one well-formed header.
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    size_t start = head.find("\r\n") + 2;
    while (start < head.size()) {
      const size_t end = std::min(head.find("\r\n", start), head.size());
      const std::string line = head.substr(start, end - start);
      EXPECT_TRUE(std::regex_match(line, header_line)) << "head line: " << line;
      start = end + 2;
    }
  }
  ExpectServing();
}

TEST_F(HostileInput, OversizeHeadsGet431) {
  Start();
  // Many small header lines over the 1 MiB bound, then a head that never
  // ends but keeps growing.
  std::string many = "GET /tutor HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 20000; ++i) many += "X-Filler-" + std::to_string(i) + ": " + std::string(48, 'v') + "\r\n";
  many += "\r\n";
  EXPECT_EQ(ParseResponse(SendWhileReading(port(), many)).status, 431);
  std::string endless = "GET /tutor HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(2u << 20, 'v');
  EXPECT_EQ(ParseResponse(SendWhileReading(port(), endless)).status, 431);
  ExpectServing();
}

// Chunked framing that never ends: a size line, an extension, a trailer
// field or trailer fields without end. Each is cut at its bound with an
// answer and a close, long before the sender is through, and no exchange
// starts.
TEST_F(HostileInput, EndlessChunkFramingIsCutAtItsBound) {
  Start();
  const std::string head =
      "POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  constexpr size_t kTotal = 64u << 20;
  const struct {
    const char* name;
    std::string head;
    std::string piece;
    int status;
  } cases[] = {
      {"an extension", head + "2;", "e", 400},
      {"a size line", head + "2\r\n[]\r\n", "0", 400},
      {"a trailer field", head + "2\r\n[]\r\n0\r\nX-T: ", "t", 431},
      {"small trailer fields", head + "2\r\n[]\r\n0\r\n", "X-A: b\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EndlessSend endless = SendEndlessly(port(), c.head, c.piece, kTotal);
    const HttpResponse r = ParseResponse(endless.answer);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(endless.closed);
    EXPECT_LT(endless.sent, kTotal);
  }
  EXPECT_TRUE(mock_->Recorded().empty());
  EXPECT_TRUE(AuditLines().empty());
  ExpectServing();
}

// The head's read timeout, shortened for the test: idle and trickling
// connections are closed, a long event stream is not.
TEST_F(HostileInput, HeadTimeoutClosesIdleAndTricklingConnectionsOnly) {
  Start({{"BRINMOOR_HEADER_TIMEOUT_SECONDS", "1"}});
  RawClient idle(port());
  RawClient trickle(port());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(trickle.connected());
  std::thread dripper([&trickle] {
    const std::string head = "GET /tutor HTTP/1.1\r\nHost: x\r\n\r\n";
    for (char byte : head) {
      if (!trickle.Send(std::string_view(&byte, 1))) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  // A keep-alive connection that goes quiet after one answer.
  RawClient kept(port());
  const std::string page = "GET /tutor HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(kept.Send(page));

  // Meanwhile an exchange that streams for longer than the timeout.
  const HttpResponse stream = PostJSON(port(), "/tutor/chat", ChatBody("slow one\n#mock chunks=5 delay=500"));
  EXPECT_EQ(Count(stream.body, "data: {\"content\""), 5) << stream.body;
  EXPECT_TRUE(stream.body.ends_with(kDone));

  for (RawClient* client : {&idle, &trickle, &kept}) {
    const bool closed = client->ReadToEnd(30s);
    const std::string& got = client->received();
    EXPECT_TRUE(closed) << (client == &idle ? "idle" : client == &trickle ? "trickle" : "kept");
    if (client == &kept) {
      EXPECT_EQ(ParseResponse(got).status, 200);
    } else {
      EXPECT_EQ(got, "");  // closed without an answer
    }
  }
  dripper.join();
  ExpectServing();
}

// A field too large for the header table is refused with 431 on its own
// connection, while an exchange streams on another.
TEST_F(HostileInput, OversizeFieldsGet431WhileAnExchangeStreams) {
  Start();
  const std::string big(65534, 'a');
  const std::string requests[] = {
      "GET /tutor HTTP/1.1\r\nHost: x\r\nX-A: " + big + "\r\n\r\n",
      "GET /tutor HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n",
      "POST /tutor/chat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\n[]\r\n0\r\nX-T: " +
          big + "\r\n\r\n",
  };
  std::vector<int> statuses;
  HttpRequest chat{.method = "POST",
                   .target = "/tutor/chat",
                   .headers = {{"Content-Type", "application/json"}},
                   .body = ChatBody("a slow one\n#mock chunks=4 delay=200")};
  const HttpResponse stream = Fetch(port(), chat, [&](const std::string&) {
    if (!statuses.empty()) return;  // once, as the first event arrives
    for (const std::string& r : requests) statuses.push_back(ParseResponse(SendWhileReading(port(), r)).status);
  });
  EXPECT_EQ(statuses, (std::vector<int>{431, 431, 431}));
  EXPECT_EQ(Count(stream.body, "data: {\"content\""), 4) << stream.body;
  EXPECT_TRUE(stream.body.ends_with(kDone));
  EXPECT_EQ(AuditLines().size(), 1u);
  ExpectServing();
}

// A head that announces a large body reserves nothing, and a body that stops
// coming is answered 408 once it has been still for the body timeout.
TEST_F(HostileInput, HeldBodiesTimeOutAndAnnouncedLengthsReserveNothing) {
  Start({{"BRINMOOR_BODY_TIMEOUT_SECONDS", "1"}, {"BRINMOOR_MAX_CHAT_BYTES", kSixteenMiB}});
  ExpectServing();  // both serving threads have run: their heaps exist
  const pid_t pid = service_->process().pid();
  const long peak_before = StatusKiB(pid, "VmPeak");
  constexpr int kHeld = 20;
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(held.back()->connected());
    const std::string part =
        "POST /tutor/chat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 16777216\r\n\r\n[{\"role\":\"user\",\"content\":\"" +
        std::string(4096, 'p');
    ASSERT_TRUE(held.back()->Send(part));
  }
  for (const auto& client : held) {
    EXPECT_TRUE(client->ReadToEnd(30s));
    const HttpResponse r = ParseResponse(client->received());
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, "408 Request Timeout");
    client->Close();
  }
  // Reserving what each head announced would take 20 x 16 MiB of address
  // space at once; the bytes that came are a few KiB each.
  const long grown_kib = StatusKiB(pid, "VmPeak") - peak_before;
  EXPECT_LT(grown_kib, 128 * 1024) << "VmPeak grew by " << grown_kib << " KiB";
  EXPECT_EQ(AuditLines().size(), 1u);  // the exchange before, none of the held ones
  ExpectServing();
}

TEST_F(HostileInput, OnlyJsonBodiesReachTheModel) {
  Start();
  const std::string body = ChatBody("hello");
  const char* refused[] = {"",
                           "text/plain",
                           "text/plain; charset=utf-8",
                           "application/x-www-form-urlencoded",
                           "multipart/form-data; boundary=x",
                           "application/jsonx",
                           "application/json-patch+json",
                           "text/json"};
  for (const char* type : refused) {
    HttpRequest req{.method = "POST", .target = "/tutor/chat", .headers = {}, .body = body};
    if (*type) req.headers.push_back({"Content-Type", type});
    const HttpResponse r = Fetch(port(), req);
    EXPECT_EQ(r.status, 400) << type;
    EXPECT_EQ(r.body, R"({"error":"invalid request"})") << type;
  }
  EXPECT_TRUE(mock_->Recorded().empty());
  EXPECT_TRUE(AuditLines().empty());
  for (const char* type : {"application/json", "Application/JSON; charset=UTF-8", " application/json ;charset=utf-8"}) {
    const HttpResponse r =
        Fetch(port(), {.method = "POST", .target = "/tutor/chat", .headers = {{"Content-Type", type}}, .body = body});
    EXPECT_EQ(r.status, 200) << type;
    EXPECT_TRUE(r.body.ends_with(kDone)) << type;
  }
  EXPECT_EQ(mock_->Recorded().size(), 3u);
}

// A model that never stops: the exchange keeps at most the bound, ends as a
// failed read does and audits what it relayed.
TEST_F(HostileInput, AnEndlessReplyIsCutAtTheBound) {
  Start({{"BRINMOOR_MAX_REPLY_BYTES", "5000"}});
  const HttpResponse r = PostJSON(port(), "/tutor/chat", ChatBody("go on\n#mock events=50 interval=0 endless"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.body.substr(r.body.size() - std::min<size_t>(r.body.size(), 300));
  EXPECT_NE(r.body.find("data: {\"PromptTokenCount\""), std::string::npos);  // the usage event
  const std::vector<std::string> audit = AuditLines();
  ASSERT_EQ(audit.size(), 1u);
  const std::string audited(boost::json::parse(audit[0]).at("modelMsg").as_string());
  EXPECT_LE(audited.size(), 5000u);
  EXPECT_GE(audited.size(), 5000u - 3);     // never inside a character
  EXPECT_EQ(ContentText(r.body), audited);  // the browser got what is audited
  const std::vector<std::string> errors = LinesWith(Log(), "BRINMOOR_MAX_REPLY_BYTES");
  ASSERT_EQ(errors.size(), 1u) << Log();
  EXPECT_NE(errors[0].find("ERR"), std::string::npos);
  EXPECT_NE(errors[0].find("longer than 5000 bytes"), std::string::npos);
  ExpectServing();
}

// A redirect or a 2xx that is not an event stream is a model error: logged,
// never followed, and the exchange ends as a failed read does.
TEST_F(HostileInput, RedirectsAndOtherMediaFromTheModelAreModelErrors) {
  Start();
  const struct {
    const char* directive;
    const char* record;
    int status;  // in the error event the page is sent
  } cases[] = {
      {"status=301", "Failed to get response: model API answered status 301, a redirect (not followed)", 301},
      {"status=307", "Failed to get response: model API answered status 307, a redirect (not followed)", 307},
      {"type=text/html text=hi",
       "Failed to get response: model API answered status 200 with Content-Type \"text/html\", not an event stream",
       200},
      {"type=application/json nochunk",
       "Failed to get response: model API answered status 200 with Content-Type \"application/json\", not an event "
       "stream",
       200},
  };
  size_t exchanges = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive);
    const HttpResponse r = PostJSON(port(), "/tutor/chat", ChatBody(std::string("x\n#mock ") + c.directive));
    ++exchanges;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Count(r.body, "data: {\"content\""), 0) << r.body;
    EXPECT_TRUE(r.body.starts_with("data: {\"error\":{\"status\":" + std::to_string(c.status) +
                                   ",\"message\":\"the model answered in an unexpected form\"}}\n\n"
                                   "data: {\"PromptTokenCount\":0,"))
        << r.body;
    EXPECT_TRUE(r.body.ends_with(kDone));
    ASSERT_TRUE(service_->process().WaitForStdout(c.record)) << Log();
    EXPECT_EQ(mock_->Recorded().size(), exchanges);  // the redirect's target was never asked
  }
  for (const std::string& line : AuditLines()) {
    EXPECT_EQ(boost::json::parse(line).at("modelMsg").as_string(), "<no response>");
  }
  ExpectServing();
}

// Text from outside (a path, the model's reply, an upstream error body)
// stays inside its record: no forged record, nothing raw for a terminal.
TEST_F(HostileInput, OutsideTextCannotForgeARecord) {
  Start({}, "dbg");
  const std::string forged = "2026-01-01T00:00:00Z INF - [http] forged";
  EXPECT_EQ(Get(port(), "/%0a2026-01-01T00:00:00Z%20INF%20-%20[http]%20forged").status, 404);
  EXPECT_EQ(Get(port(), "/x%1b[8mhidden%0d").status, 404);
  PostJSON(port(), "/tutor/chat", ChatBody("x\n#mock text=a%0A2026-01-01T00:00:00Z%20INF%20-%20forged%1B[8m"));
  PostJSON(port(), "/tutor/chat",
           ChatBody("x\n#mock status=429 message=quota%0A2026-01-01T00:00:00Z%20ERR%20forged%1B[8m"));
  ASSERT_TRUE(service_->process().WaitForStdout("[8mhidden%0D")) << Log();
  ASSERT_TRUE(service_->process().WaitForStdout("status 429")) << Log();
  const std::string log = Log();
  for (const std::string& line : LinesWith(log, "2026-01-01T00:00:00Z")) {
    EXPECT_FALSE(line.starts_with("2026-01-01T00:00:00Z")) << line;
  }
  EXPECT_EQ(log.find("\x1b[8m"), std::string::npos) << "a raw escape reached the log";
  EXPECT_EQ(LinesWith(log, "GET    /%0A2026-01-01T00:00:00Z INF - [http] forged t=").size(), 1u) << log;
  EXPECT_EQ(LinesWith(log, "GET    /x%1B[8mhidden%0D t=").size(), 1u) << log;
  EXPECT_EQ(LinesWith(log, "AI response part #1: a\\n2026-01-01T00:00:00Z INF - forged\\x1b[8m").size(), 1u) << log;
  EXPECT_EQ(LinesWith(log, "status 429: RESOURCE_EXHAUSTED: quota\\n2026-01-01T00:00:00Z ERR forged\\x1b[8m").size(),
            1u)
      << log;
  ExpectServing();
}

// Line separators in outside text (a path, a user agent, the model's reply)
// are escaped in records as controls are, and the model's invalid UTF-8
// shows as U+FFFD: no raw separator reaches the log.
TEST_F(HostileInput, LineSeparatorsAndInvalidUtf8StayInsideTheirRecords) {
  Start({}, "dbg");
  EXPECT_EQ(Get(port(), "/x%E2%80%A8y%C2%85").status, 404);
  HttpRequest page;
  page.target = "/tutor";
  page.headers = {{"User-Agent", "ua\xE2\x80\xA9z"}};
  EXPECT_EQ(Fetch(port(), page).status, 200);
  const HttpResponse chat = PostJSON(port(), "/tutor/chat", ChatBody("x\n#mock text=a%E2%80%A8b%FFc%C2%85"));
  EXPECT_TRUE(chat.body.ends_with(kDone)) << chat.body;
  ASSERT_TRUE(service_->process().WaitForStdout("POST   /tutor/chat t=")) << Log();
  const std::string log = Log();
  for (const char* separator : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85"}) {
    EXPECT_EQ(log.find(separator), std::string::npos) << "a raw separator reached the log";
  }
  EXPECT_EQ(LinesWith(log, "GET    /x%E2%80%A8y%C2%85 t=").size(), 1u) << log;
  const std::vector<std::string> page_lines = LinesWith(log, "GET    /tutor t=");
  ASSERT_EQ(page_lines.size(), 1u) << log;
  EXPECT_NE(page_lines[0].find(" ua=ua\\u2029z msg="), std::string::npos) << page_lines[0];
  EXPECT_EQ(LinesWith(log,
                      "AI response part #1: a\\u2028b\xEF\xBF\xBD"
                      "c\\u0085")
                .size(),
            1u)
      << log;
  ExpectServing();
}

// An agent file that is not a regular file (a FIFO with no writer) is
// refused like a missing one, and blocks no serving thread meanwhile.
TEST_F(HostileInput, AFifoAgentFileIsRefusedWithoutBlocking) {
  Start();
  ASSERT_EQ(mkfifo((dir_.path() + "/agents/tutor/avatar.webp").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((dir_.path() + "/agents/tutor/system_prompt.txt").c_str(), 0644), 0);
  std::vector<std::thread> readers;
  std::vector<HttpResponse> avatars(4);
  for (HttpResponse& r : avatars) readers.emplace_back([&] { r = Get(port(), "/tutor/avatar.webp"); });
  const HttpResponse page = Get(port(), "/tutor");
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(page.status, 200);
  for (const HttpResponse& r : avatars) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "image/webp");
    EXPECT_TRUE(r.body.starts_with("RIFF"));  // the built-in avatar
  }
  EXPECT_FALSE(LinesWith(Log(), "Failed to load avatar for agent 'tutor': open " + dir_.path() +
                                    "/agents/tutor/avatar.webp: not a regular file")
                   .empty());
  ExpectServing();  // a chat reads the FIFO prompt too
}

// Agent files that lead out of the agents directory are refused as
// unreadable ones are: a link to the process's environment serves neither
// the API key as the avatar nor puts it into the model request; a prompt
// over 1 MiB is refused too. Each refusal is an ERR record naming the path.
TEST_F(HostileInput, AgentFilesOutsideTheAgentsDirectoryOrTooLargeAreRefused) {
  Start();
  const std::string agent = dir_.path() + "/agents/tutor/";
  ASSERT_EQ(symlink("/proc/self/environ", (agent + "avatar.webp").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/environ", (agent + "system_prompt.txt").c_str()), 0);
  dir_.Write("agents/tutor/initial_prompt.txt", std::string((1u << 20) + 1, 'i'));
  const std::string key = "test-key-0123456789";

  const HttpResponse avatar = Get(port(), "/tutor/avatar.webp");
  EXPECT_EQ(avatar.status, 200);
  EXPECT_EQ(avatar.body, ReadFile(std::string(SOURCE_DIR) + "/assets/avatar-agent-default.webp"));
  const HttpResponse chat = PostJSON(port(), "/tutor/chat", ChatBody("hello"));
  EXPECT_TRUE(chat.body.ends_with(kDone)) << chat.body;
  ASSERT_EQ(mock_->Recorded().size(), 1u);
  const std::string request = boost::json::serialize(mock_->Recorded()[0].at("body"));
  EXPECT_EQ(request.find(key), std::string::npos) << request;
  EXPECT_EQ(request.find("GOOGLE_AI"), std::string::npos) << request;
  EXPECT_NE(request.find("你是一个聊天机器人。你应当尽力帮助用户。"), std::string::npos) << request;
  EXPECT_NE(request.find("你好！"), std::string::npos) << request;

  ASSERT_TRUE(service_->process().WaitForStdout("POST   /tutor/chat t=")) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find(key), std::string::npos);
  // The avatar is refused where it is read, for the picture: a chat does not read it.
  EXPECT_EQ(LinesWith(log, "Failed to load avatar for agent 'tutor': open " + agent +
                               "avatar.webp: outside the agents directory")
                .size(),
            1u)
      << log;
  for (const std::string& record : {"Failed to load system prompt for agent 'tutor': open " + agent +
                                        "system_prompt.txt: outside the agents directory",
                                    "Failed to load initial prompt for agent 'tutor': read " + agent +
                                        "initial_prompt.txt: file larger than 1048576 bytes"}) {
    EXPECT_EQ(LinesWith(log, record).size(), 2u) << record << "\n" << log;  // the avatar and the chat request
  }
  ExpectServing();
}

TEST_F(HostileInput, ManyRangesGetTheWholeFile) {
  Start();
  std::string ranges = "bytes=";
  for (int i = 0; i < 6000; ++i) ranges += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  const HttpResponse whole = Get(port(), "/assets/logo.png");
  const HttpResponse r = Fetch(port(), {.method = "GET", .target = "/assets/logo.png", .headers = {{"Range", ranges}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "image/png");
  EXPECT_EQ(r.body, whole.body);
}

// A reader of standard output that goes away: the records are lost, the
// process and its service are not.
TEST_F(HostileInput, AClosedStandardOutputCostsRecordsNotTheProcess) {
  WriteAgent("tutor", "Tutor");
  MockGemini mock({"--script", "text=ok delay=0", "--quiet"});
  ASSERT_TRUE(mock.ok());
  const std::string fifo = dir_.path() + "/stdout";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Process service({.args = {"/bin/sh", "-c", "exec \"$0\" -listen 127.0.0.1:0 -agents \"$1\" -msglog \"$2\" > \"$3\"",
                            BRINMOOR_BIN, dir_.path() + "/agents", dir_.path() + "/logs", fifo},
                   .env = ServiceEnv(mock.BaseURL())});
  // Read the start-up records, then go away.
  std::string seen;
  for (int i = 0; i < 1000 && seen.find("Starting server") == std::string::npos; ++i) {
    pollfd p{reader, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(reader, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(seen.find("Starting server"), std::string::npos) << seen;
  close(reader);
  const int port = WaitForListeningPort(service);
  ASSERT_GT(port, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Get(port, "/tutor").status, 200);
    const HttpResponse r = PostJSON(port, "/tutor/chat", ChatBody("still there?"));
    EXPECT_TRUE(r.body.ends_with(kDone)) << r.body;
  }
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(FileLines(dir_.path() + "/logs/tutor.ndjson").size(), 3u);
}

}  // namespace
