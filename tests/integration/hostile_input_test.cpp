// Hostile requests against the real binary: bodies past the limit, deep and
// huge JSON, invalid UTF-8, line breaks smuggled into paths, oversize and
// never-ending heads. Each gets its answer, nothing crashes, nothing leaks
// into a response header, and the service goes on serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "integration/faults_harness.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"

namespace {

using namespace test_support;
using faults::ChatBody;
using faults::Count;

constexpr std::string_view kDone = "data: [DONE]";

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `timeout` passes; the bytes and whether the
// peer closed.
std::pair<std::string, bool> ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {got, false};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<size_t>(n));
  }
}

// Sends `bytes` from a thread of its own while reading the answer, so that a
// server that answers early and stops reading cannot block the test.
std::string SendWhileReading(int port, const std::string& bytes) {
  const int fd = ConnectTo(port);
  if (fd < 0) return "";
  std::thread sender([fd, &bytes] {
    for (size_t off = 0; off < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + off, std::min<size_t>(bytes.size() - off, 1 << 16), MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  std::string got = ReadUntilClosed(fd, 30s).first;
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
  return got;
}

std::string PostRaw(const std::string& body) {
  return "POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class HostileInput : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::optional<std::string>> extra_env = {}) {
    dir_.Write("agents/tutor/agent.json", R"({"id":"tutor","name":"Tutor"})");
    mock_ = std::make_unique<MockGemini>(std::vector<std::string>{"--script", "text=ok delay=0", "--quiet"});
    ASSERT_TRUE(mock_->ok());
    auto env = ServiceEnv(mock_->BaseURL());
    for (auto& [k, v] : extra_env) env[k] = v;
    service_ = std::make_unique<Service>(
        std::vector<std::string>{"-agents", dir_.path() + "/agents", "-msglog", dir_.path() + "/logs", "-level", "inf"},
        env);
    ASSERT_TRUE(service_->ok()) << service_->process().Stdout();
  }
  int port() const { return service_->port(); }
  std::vector<std::string> Audit() const { return faults::FileLines(dir_.path() + "/logs/tutor.ndjson"); }
  // The service answers a page and an exchange.
  void ExpectServing() {
    EXPECT_TRUE(service_->process().Running());
    EXPECT_EQ(Get(port(), "/tutor").status, 200);
    const HttpResponse r = PostJSON(port(), "/tutor/chat", ChatBody("still there?"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with(kDone)) << r.body;
  }

  TempDir dir_;
  std::unique_ptr<MockGemini> mock_;
  std::unique_ptr<Service> service_;
};

TEST_F(HostileInput, BodyLimitHoldsForStreamedBodiesAndAdmitsExactly16MiB) {
  Start();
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
  ASSERT_EQ(Audit().size(), 1u);
  EXPECT_EQ(boost::json::parse(Audit()[0]).at("userMsg").as_string().size(), body.size() - open.size() - close.size());
  ExpectServing();
}

TEST_F(HostileInput, DeepAndHugeJsonGetAnAnswerNotACrash) {
  Start();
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
      {"200,000 messages", "[" + Repeat(R"({"role":"user","content":"m"},)", 200000) + R"({"role":"user","content":"x"}])",
       200},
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
  const std::vector<std::string> audit = Audit();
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
  const std::vector<std::string> audit = Audit();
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
    const std::string raw = RawExchange(port(), c.request_line + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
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

// The head's read timeout, shortened for the test: idle and trickling
// connections are closed, a long event stream is not.
TEST_F(HostileInput, HeadTimeoutClosesIdleAndTricklingConnectionsOnly) {
  Start({{"BRINMOOR_HEADER_TIMEOUT_SECONDS", "1"}});
  const auto start = std::chrono::steady_clock::now();
  const int idle = ConnectTo(port());
  const int trickle = ConnectTo(port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(trickle, 0);
  std::thread dripper([trickle] {
    const std::string head = "GET /tutor HTTP/1.1\r\nHost: x\r\n\r\n";
    for (char byte : head) {
      if (send(trickle, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  // A keep-alive connection that goes quiet after one answer.
  const int kept = ConnectTo(port());
  const std::string page = "GET /tutor HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(kept, page.data(), page.size(), MSG_NOSIGNAL), static_cast<ssize_t>(page.size()));

  // Meanwhile an exchange that streams for longer than the timeout.
  const HttpResponse stream = PostJSON(port(), "/tutor/chat", ChatBody("slow one\n#mock chunks=5 delay=500"));
  EXPECT_EQ(Count(stream.body, "data: {\"content\""), 5) << stream.body;
  EXPECT_TRUE(stream.body.ends_with(kDone));

  for (int fd : {idle, trickle, kept}) {
    const auto [got, closed] = ReadUntilClosed(fd, 5s);
    EXPECT_TRUE(closed) << "fd " << fd;
    if (fd == kept) {
      EXPECT_EQ(ParseResponse(got).status, 200);
    } else {
      EXPECT_EQ(got, "");  // closed without an answer
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  dripper.join();
  for (int fd : {idle, trickle, kept}) close(fd);
  ExpectServing();
}

}  // namespace
