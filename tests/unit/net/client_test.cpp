// The outbound client against real servers on loopback: a scripted one that
// answers each request as a test tells it (for pooling, retries, proxies,
// interim answers and framing without end), and the stand-in model, also
// over TLS (for certificates, and bytes sent behind an answer).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "net/client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/require_tool.h"
#include "support/scripted_server.h"
#include "support/simulated_time.h"

namespace brinmoor::net {
namespace {

using test_support::Peer;
using test_support::ScriptedServer;

constexpr std::string_view kChunkedOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";

struct Outcome {
  Error error;
  int status = 0;
  std::string content_type;
  std::string body;
};

// Runs one request per (url, request) one after another on one io_context
// (so one pool), each read to its end; `idle` gets the pool's idle
// connections afterwards.
std::vector<Outcome> ExchangesOf(const Client& client, const std::vector<std::pair<std::string, Request>>& requests,
                                 std::size_t* idle = nullptr) {
  boost::asio::io_context io(1);
  auto run = [&]() -> boost::asio::awaitable<std::vector<Outcome>> {
    std::vector<Outcome> outcomes;
    for (const auto& [text, request] : requests) {
      Outcome o;
      Result<Url> url = ParseUrl(text);
      if (!url) {
        o.error = url.error();
        outcomes.push_back(o);
        continue;
      }
      Result<std::unique_ptr<Response>> response = co_await client.Send(*url, request, std::chrono::seconds(10));
      if (!response) {
        o.error = response.error();
        outcomes.push_back(o);
        continue;
      }
      o.status = (*response)->Status();
      o.content_type = std::string((*response)->Header("content-type"));
      for (std::string piece;;) {
        if (Error err = co_await (*response)->Read(piece, std::chrono::seconds(10))) {
          o.error = err;
          break;
        }
        if (piece.empty()) break;
        o.body += piece;
      }
      outcomes.push_back(o);
    }
    if (idle != nullptr) *idle = IdleConnections(co_await boost::asio::this_coro::executor);
    co_return outcomes;
  };
  auto done = boost::asio::co_spawn(io, run(), boost::asio::use_future);
  io.run();
  return done.get();
}

// The same request to each of `urls`.
std::vector<Outcome> Exchanges(const Client& client, const std::vector<std::string>& urls, Request request = {}) {
  std::vector<std::pair<std::string, Request>> requests;
  for (const std::string& url : urls) requests.emplace_back(url, request);
  return ExchangesOf(client, requests);
}

std::shared_ptr<const Client> MakeClient(ClientOptions options = {}) {
  Result<std::shared_ptr<const Client>> client = Client::New(std::move(options));
  EXPECT_TRUE(client.ok()) << client.error().message();
  return client.ok() ? *client : nullptr;
}

TEST(NetClient, SendsOneRequestReadsTheBodyAndReusesTheConnection) {
  std::mutex mu;
  std::vector<std::string> requests;
  ScriptedServer server([&](Peer& peer, int) {
    for (std::string r; !(r = peer.ReadRequest()).empty();) {
      {
        std::lock_guard lock(mu);
        requests.push_back(r);
      }
      peer.Send(kChunkedOk);
    }
  });
  auto client = MakeClient();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/x:stream?alt=sse";
  Request request{
      .method = "POST", .content_type = "application/json", .headers = {{"x-goog-api-key", "k"}}, .body = R"({"a":1})"};
  const std::vector<Outcome> outcomes = Exchanges(*client, {url, url, url}, request);
  ASSERT_EQ(outcomes.size(), 3u);
  for (const Outcome& o : outcomes) {
    EXPECT_FALSE(o.error) << o.error.message();
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.content_type, "text/event-stream");
    EXPECT_EQ(o.body, "hello world");
  }
  EXPECT_EQ(server.accepted(), 1);  // one connection, kept alive
  std::lock_guard lock(mu);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0],
            "POST /v1/x:stream?alt=sse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nx-goog-api-key: k\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
}

// Fire ends the request at whichever step it is: before it starts, while
// the answer's head is awaited, while the body is.
TEST(NetClient, AnInterruptEndsTheRequestAtOnceAtEveryStep) {
  enum class When { kBefore, kAwaitingHead, kAwaitingBody };
  for (When when : {When::kBefore, When::kAwaitingHead, When::kAwaitingBody}) {
    std::atomic<bool> asked{false};
    ScriptedServer server([&](Peer& peer, int) {
      if (peer.ReadRequest().empty()) return;
      if (when == When::kAwaitingBody) {
        peer.Send(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n");
      }
      asked = true;
      (void)peer.ReadRequest();  // nothing more is sent: until the client closes
    });
    auto client = MakeClient();
    Result<Url> url = ParseUrl("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
    ASSERT_TRUE(url.ok());
    boost::asio::io_context io(1);
    Interrupt interrupt;
    // Fires once the server has the request, on the request's own thread.
    auto fire_when_asked = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer tick(io);
      while (!asked) {
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
      interrupt.Fire();
    };
    auto run = [&]() -> boost::asio::awaitable<Error> {
      if (when == When::kBefore) interrupt.Fire();
      if (when == When::kAwaitingHead) boost::asio::co_spawn(io, fire_when_asked(), boost::asio::detached);
      const Request request;  // named: no temporaries in co_await (g++ 12)
      auto response = co_await client->Send(*url, request, std::chrono::seconds(600), &interrupt);
      if (!response) co_return response.error();
      std::string piece;
      if (Error err = co_await (*response)->Read(piece, std::chrono::seconds(600))) co_return err;
      EXPECT_EQ(piece, "hello");
      boost::asio::co_spawn(io, fire_when_asked(), boost::asio::detached);
      co_return co_await (*response)->Read(piece, std::chrono::seconds(600));
    };
    auto done = boost::asio::co_spawn(io, run(), boost::asio::use_future);
    io.run();
    const Error err = done.get();
    EXPECT_EQ(err.message(), "interrupted") << static_cast<int>(when);
    EXPECT_EQ(server.accepted(), when == When::kBefore ? 0 : 1);
  }
}

TEST(NetClient, ThePoolStaysWithinItsBoundAfterABurst) {
  test_support::MockGemini mock({"--script", "chunks=3 delay=30", "--quiet"});
  ASSERT_TRUE(mock.ok());
  ClientOptions options;
  options.max_idle_per_origin = 2;
  auto client = MakeClient(options);
  auto url = ParseUrl(mock.BaseURL() + "/v1beta/models/m:streamGenerateContent?alt=sse");
  ASSERT_TRUE(url.ok());
  Request request{.method = "POST",
                  .content_type = "application/json",
                  .headers = {{"x-goog-api-key", "k"}},
                  .body = R"({"contents":[{"role":"user","parts":[{"text":"x"}]}]})"};
  boost::asio::io_context io(1);
  int complete = 0;
  constexpr int kBurst = 8;  // at once, so each needs a connection of its own
  for (int i = 0; i < kBurst; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto response = co_await client->Send(*url, request, std::chrono::seconds(10));
          if (!response) co_return;
          std::string piece;
          do {
            if (co_await (*response)->Read(piece, std::chrono::seconds(10))) co_return;
          } while (!piece.empty());
          ++complete;
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(complete, kBurst);
  EXPECT_EQ(IdleConnections(io.get_executor()), 2u);
}

TEST(NetClient, AStalePooledConnectionIsRetriedOnceAnAnswerCutAfterItsFirstByteIsNot) {
  // Connection 0 answers one request, then takes the next and closes without
  // a byte (as a server that closed it while idle); connection 1 answers,
  // then cuts its next answer after its first bytes.
  ScriptedServer server([&](Peer& peer, int index) {
    if (peer.ReadRequest().empty()) return;
    peer.Send(kChunkedOk);
    if (peer.ReadRequest().empty()) return;
    if (index == 0) return;  // closed, nothing sent
    peer.Send("HTTP/1.1 2");
  });
  auto client = MakeClient();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::vector<Outcome> outcomes = Exchanges(*client, {url, url, url});
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_FALSE(outcomes[0].error);
  EXPECT_FALSE(outcomes[1].error) << outcomes[1].error.message();  // sent again on a new connection
  EXPECT_EQ(outcomes[1].body, "hello world");
  ASSERT_TRUE(outcomes[2].error);  // a byte had come: no second try
  EXPECT_EQ(outcomes[2].error.message().find("read from 127.0.0.1:"), 0u) << outcomes[2].error.message();
  EXPECT_EQ(server.accepted(), 2);
}

// The stall limit runs on brinmoor::Clock: the request runs on the test's
// thread on simulated time, which the test moves past the limit.
TEST(NetClient, AStallPastItsLimitFailsTheHeadOrTheBody) {
  constexpr auto kStall = std::chrono::seconds(300);
  const struct {
    const char* name;
    std::string sent;  // then silence, until the client closes
    std::vector<std::string> got;
    bool in_head;  // the error names the server
  } cases[] = {
      {"silence before the head", "", {}, true},
      {"silence after the first body bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       {"hello"},
       false},
  };
  Clock::Simulate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> asked{false};
    ScriptedServer server([&](Peer& peer, int) {
      if (peer.ReadRequest().empty()) return;
      asked = true;
      peer.Send(c.sent);
      peer.ReadRequest();  // until the client closes
    });
    auto client = MakeClient();
    Result<Url> url = ParseUrl("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(url);
    boost::asio::io_context io;
    std::vector<std::string> got;
    Error error;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          const Request request;  // not a temporary of the co_await (g++ 12)
          auto response = co_await client->Send(*url, request, kStall);
          if (!response) error = response.error();
          for (std::string piece; response && !error;) {
            error = co_await (*response)->Read(piece, kStall);
            if (!error && !piece.empty()) got.push_back(piece);
          }
          done = true;
        },
        boost::asio::detached);
    // Waiting for the head once the request is out; for more of the body
    // once the first bytes are in.
    ASSERT_TRUE(test_support::WaitUntil(
        [&] {
          test_support::RunReady(io);
          return asked && got.size() == c.got.size();
        },
        std::chrono::seconds(10)));
    ASSERT_TRUE(test_support::AdvanceAndRun(io, kStall - std::chrono::seconds(1)));
    EXPECT_FALSE(done) << "failed before its time: " << error.message();
    ASSERT_TRUE(test_support::AdvanceAndRun(io, std::chrono::seconds(2)));
    EXPECT_TRUE(done);
    EXPECT_EQ(got, c.got);
    const std::string where = c.in_head ? "read from 127.0.0.1:" + std::to_string(server.port()) + ": " : "";
    EXPECT_EQ(error.message(), where + "no data for 300s");
    EXPECT_EQ(error.code(), ETIMEDOUT);
  }
}

TEST(NetClient, ConnectFailuresNameTheAddress) {
  ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  auto client = MakeClient(options);
  // A port nothing listens on: bind one and close it.
  int port = 0;
  {
    ScriptedServer gone([](Peer&, int) {});
    port = gone.port();
  }
  const std::vector<Outcome> outcomes = Exchanges(*client, {"http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_EQ(outcomes[0].error.message(), "connect 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST(NetClient, ProxiesCarryCredentialsAndTheirRefusalsAreErrors) {
  std::mutex mu;
  std::vector<std::string> seen;
  ScriptedServer proxy([&](Peer& peer, int) {
    const std::string r = peer.ReadRequest();
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    if (r.starts_with("CONNECT ")) {
      peer.Send("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    } else {
      peer.Send(kChunkedOk);  // as the origin's answer, relayed
    }
  });
  ProxyEnv env;
  env.https_proxy = "http://us%65r:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  env.http_proxy = env.https_proxy;
  ClientOptions options;
  options.proxies = env;
  auto client = MakeClient(options);
  const std::vector<Outcome> outcomes =
      Exchanges(*client, {"https://model.example:443/v1/x", "http://model.example:8080/v1/y?z=1"});
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_EQ(outcomes[0].error.message(),
            "proxy 127.0.0.1:" + std::to_string(proxy.port()) + " refused the tunnel: status 407");
  EXPECT_EQ(outcomes[0].error.message().find("p@ss"), std::string::npos);
  EXPECT_FALSE(outcomes[1].error) << outcomes[1].error.message();
  EXPECT_EQ(outcomes[1].body, "hello world");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  const std::string credentials = "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n";  // "user:p@ss"
  EXPECT_TRUE(seen[0].starts_with("CONNECT model.example:443 HTTP/1.1\r\nHost: model.example:443\r\n")) << seen[0];
  EXPECT_NE(seen[0].find(credentials), std::string::npos) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("POST http://model.example:8080/v1/y?z=1 HTTP/1.1\r\nHost: model.example:8080\r\n"))
      << seen[1];
  EXPECT_NE(seen[1].find(credentials), std::string::npos) << seen[1];
}

TEST(NetClient, NoProxyGoesDirectAndAProxyOfAnotherSchemeStopsTheStart) {
  ScriptedServer origin([&](Peer& peer, int) {
    if (!peer.ReadRequest().empty()) peer.Send(kChunkedOk);
  });
  ProxyEnv env;
  env.http_proxy = "http://127.0.0.1:9";  // nothing there
  env.no_proxy = "localhost,127.0.0.0/8";
  ClientOptions options;
  options.proxies = env;
  auto client = MakeClient(options);
  const std::vector<Outcome> outcomes = Exchanges(*client, {"http://127.0.0.1:" + std::to_string(origin.port()) + "/"});
  EXPECT_FALSE(outcomes[0].error) << outcomes[0].error.message();

  ProxyEnv socks;
  socks.https_proxy = "socks5://127.0.0.1:1080";
  ClientOptions socks_options;
  socks_options.proxies = socks;
  Result<std::shared_ptr<const Client>> refused = Client::New(socks_options);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("https_proxy"), std::string::npos) << refused.error().message();
}

TEST(NetClient, TlsVerifiesTheCertificateAndTheHostName) {
  test_support::MockGemini mock({"--script", "text=hi delay=0", "--quiet"}, /*tls=*/true);
  ASSERT_TRUE(mock.ok());
  const std::string port = std::to_string(mock.port());
  Request request{.method = "POST",
                  .content_type = "application/json",
                  .headers = {{"x-goog-api-key", "k"}},
                  .body = R"({"contents":[{"role":"user","parts":[{"text":"x"}]}]})"};
  const std::string path = "/v1beta/models/m:streamGenerateContent?alt=sse";

  ClientOptions trusting_options;
  trusting_options.ca_file = mock.CertFile();
  auto trusting = MakeClient(trusting_options);
  std::vector<Outcome> ok =
      Exchanges(*trusting, {"https://localhost:" + port + path, "https://127.0.0.1:" + port + path}, request);
  for (const Outcome& o : ok) {
    EXPECT_FALSE(o.error) << o.error.message();
    EXPECT_EQ(o.status, 200);
    EXPECT_NE(o.body.find("\"text\":\"hi\""), std::string::npos) << o.body;
  }

  // The system's store does not know the test's own certificate.
  auto system = MakeClient();
  std::vector<Outcome> untrusted = Exchanges(*system, {"https://localhost:" + port + path}, request);
  ASSERT_TRUE(untrusted[0].error);
  EXPECT_EQ(untrusted[0].error.message(), "TLS handshake with localhost: self-signed certificate");

  // A certificate that is trusted but made for another name.
  test_support::TempDir dir;
  test_support::Process openssl(
      {.args = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.path() + "/key.pem",
                "-out", dir.path() + "/cert.pem", "-days", "2", "-subj", "/CN=other.example", "-addext",
                "subjectAltName=DNS:other.example"},
       .env = {},
       .cwd = ""});
  ASSERT_EQ(openssl.Wait(), 0);
  test_support::MockGemini other(
      {"--script", "text=hi delay=0", "--quiet", "--cert", dir.path() + "/cert.pem", "--key", dir.path() + "/key.pem"});
  ASSERT_TRUE(other.ok());
  ClientOptions pinned_options;
  pinned_options.ca_file = dir.path() + "/cert.pem";
  auto pinned = MakeClient(pinned_options);
  std::vector<Outcome> mismatch =
      Exchanges(*pinned, {"https://localhost:" + std::to_string(other.port()) + path}, request);
  ASSERT_TRUE(mismatch[0].error);
  EXPECT_EQ(mismatch[0].error.message(), "TLS handshake with localhost: hostname mismatch");
}

// A new connection to an origin resumes the TLS session that the server
// gave the last one: in TLS 1.3, a ticket sent after the handshake; in TLS
// 1.2, the handshake's own. OpenSSL's test server says in its page whether
// it resumed one; its answers end with their connection (HTTP/1.0), so that
// each request makes a new one.
TEST(NetClient, ANewConnectionResumesTheLastTlsSession) {
  REQUIRE_TOOL("/usr/bin/openssl");
  test_support::TempDir dir;
  const std::optional<test_support::TestCertificate> cert = test_support::MakeTestCertificate(dir.path());
  ASSERT_TRUE(cert);
  const struct {
    const char* option;
    const char* version;
  } cases[] = {{"-tls1_3", "TLSv1.3"}, {"-tls1_2", "TLSv1.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    test_support::Process server({.args = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-www", c.option,
                                           "-cert", cert->cert_file, "-key", cert->key_file}});
    const int port = test_support::WaitForListeningPort(server);
    ASSERT_NE(port, 0) << server.Stderr();
    ClientOptions options;
    options.ca_file = cert->cert_file;
    auto client = MakeClient(options);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    Request get;
    get.method = "GET";
    const std::vector<Outcome> got = Exchanges(*client, {url, url, url}, get);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_FALSE(got[i].error) << got[i].error.message();
      EXPECT_EQ(got[i].status, 200);
      const std::string expected = std::string(i == 0 ? "New, " : "Reused, ") + c.version;
      EXPECT_NE(got[i].body.find(expected), std::string::npos) << "exchange " << i << ": " << got[i].body;
    }
  }
}

// An answer comes to the same over TLS as over plain TCP, whatever its
// shape: one record, many records of a long event, a record per byte, an
// answer that ends with its connection (with TLS's closing word), interim
// answers, a connection reset after the first chunk.
TEST(NetClient, AnAnswerOverTlsComesToWhatItDoesOverPlainTcp) {
  const char* directives[] = {"text=hi delay=0", "bigevent=300000",         "text=hi drip=0",
                              "close delay=0",   "interim=100,103 delay=0", "cut delay=0"};
  test_support::MockGemini plain({"--quiet"});
  test_support::MockGemini tls({"--quiet"}, /*tls=*/true);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(tls.ok());
  ClientOptions options;
  options.ca_file = tls.CertFile();
  auto client = MakeClient(options);
  const std::string path = "/v1beta/models/m:streamGenerateContent?alt=sse";
  for (const char* directive : directives) {
    SCOPED_TRACE(directive);
    const Request request{
        .method = "POST",
        .content_type = "application/json",
        .headers = {{"x-goog-api-key", "k"}},
        .body = R"({"contents":[{"role":"user","parts":[{"text":"#mock )" + std::string(directive) + R"("}]}]})"};
    const std::vector<Outcome> got =
        ExchangesOf(*client, {{plain.BaseURL() + path, request}, {tls.BaseURL() + path, request}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, 200);
    EXPECT_EQ(got[1].status, got[0].status);
    EXPECT_EQ(got[1].error.message(), got[0].error.message());
    if (!got[0].error) {
      // Each answer has an id of its own.
      const std::regex id(R"("responseId":"[^"]*")");
      EXPECT_GT(got[0].body.size(), 0u);
      EXPECT_EQ(std::regex_replace(got[1].body, id, ""), std::regex_replace(got[0].body, id, ""));
    }
  }
}

// The system's trust store (here named by SSL_CERT_FILE, as OpenSSL reads
// it) is left out of the start and loaded by the first handshake, which
// then trusts what it holds; the next handshake finds it in place.
TEST(NetClient, TheSystemTrustStoreIsInPlaceForTheFirstHandshake) {
  test_support::MockGemini mock({"--script", "text=hi delay=0", "--quiet"}, /*tls=*/true);
  ASSERT_TRUE(mock.ok());
  struct CertFileVariable {
    explicit CertFileVariable(const std::string& path) {
      if (const char* saved = std::getenv("SSL_CERT_FILE")) before = saved;
      setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
    ~CertFileVariable() { before ? setenv("SSL_CERT_FILE", before->c_str(), 1) : unsetenv("SSL_CERT_FILE"); }
    std::optional<std::string> before;
  } variable(mock.CertFile());
  auto client = MakeClient();
  ASSERT_TRUE(client);
  Request request{.method = "POST",
                  .content_type = "application/json",
                  .headers = {{"x-goog-api-key", "k"}},
                  .body = R"({"contents":[{"role":"user","parts":[{"text":"x"}]}]})"};
  const std::string url =
      "https://localhost:" + std::to_string(mock.port()) + "/v1beta/models/m:streamGenerateContent?alt=sse";
  std::vector<Outcome> got = Exchanges(*client, {url, url}, request);
  for (const Outcome& o : got) {
    EXPECT_FALSE(o.error) << o.error.message();
    EXPECT_EQ(o.status, 200);
  }
}

// A peer whose framing never ends, or ends past its bound: the read fails as
// soon as the bound is passed (the bytes before it delivered), and the
// connection is closed, so the peer's sending stops well short of what it
// had to send.
TEST(NetClient, FramingPastItsBoundFailsTheReadAndClosesTheConnection) {
  constexpr std::size_t kCap = 64u << 20;  // what the peer sends at most
  auto many_fields = [] {
    std::string fields;
    for (int i = 0; i < 4096; ++i) fields += "x-t: v\r\n";
    return fields;
  };
  const struct {
    const char* name;
    std::string start;   // after the first chunk
    std::string repeat;  // sent again and again, until the client goes or kCap is sent
    std::string message;
  } cases[] = {
      {"an extension without end", "5;x=", std::string(16384, 'a'), "framing: chunk-size line longer than 4096 bytes"},
      {"a trailer field without end", "0\r\nx-endless: ", std::string(16384, 'a'),
       "framing: trailer section longer than the head limit"},
      {"trailer fields without end", "0\r\n", many_fields(), "framing: trailer section longer than the head limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> sent{0};
    ScriptedServer server([&](Peer& peer, int) {
      if (peer.ReadRequest().empty()) return;
      if (!peer.Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n" +
                     c.start)) {
        return;
      }
      while (sent < kCap && peer.Send(c.repeat)) sent += c.repeat.size();
    });
    auto client = MakeClient();
    const std::vector<Outcome> outcomes =
        Exchanges(*client, {"http://127.0.0.1:" + std::to_string(server.port()) + "/"});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].status, 200);
    EXPECT_EQ(outcomes[0].body, "hello");
    EXPECT_EQ(outcomes[0].error.message(), c.message);
    EXPECT_EQ(outcomes[0].error.code(), EMSGSIZE);
    EXPECT_LT(sent.load(), kCap) << "the client read on";
  }
}

// Interim answers come before the answer and are read past; the connection
// then serves the next request. A 101 is no interim answer: it is the answer,
// and its connection, no longer HTTP, is never used again. Interim answers
// without end pass the head limit.
TEST(NetClient, InterimAnswersAreReadPastAndA101IsTheLastAnswerOfItsConnection) {
  std::string endless_continues;
  for (int i = 0; i < 4000; ++i) endless_continues += "HTTP/1.1 100 Continue\r\n\r\n";
  const struct {
    const char* name;
    std::string before;  // sent before each answer
    bool answer = true;  // the answer follows
    int status = 200;
    std::string error = {};  // of each exchange
    int connections = 1;
  } cases[] = {
      {"100", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"103 with a hint", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"},
      {"100, 102 and 103",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"},
      {"101", "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n", false, 101, "", 2},
      {"interim answers without end", endless_continues, true, 0, "header limit exceeded", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](Peer& peer, int) {
      while (!peer.ReadRequest().empty()) {
        if (!peer.Send(c.before + (c.answer ? std::string(kChunkedOk) : ""))) return;
      }
    });
    auto client = MakeClient();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::vector<Outcome> outcomes = Exchanges(*client, {url, url});
    ASSERT_EQ(outcomes.size(), 2u);
    for (const Outcome& o : outcomes) {
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.body, c.status == 200 ? "hello world" : "");
      if (c.error.empty()) {
        EXPECT_FALSE(o.error) << o.error.message();
      } else {
        EXPECT_NE(o.error.message().find(c.error), std::string::npos) << o.error.message();
      }
    }
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

// Bytes that a model sends behind an answer's end answer nothing: they never
// become the next request's answer. Over TLS they wait in the TLS layer, not
// in the socket, when they came with the answer's last record. A connection
// whose answer ended cleanly is kept, over TLS too.
TEST(NetClient, BytesBehindAnAnswerNeverBecomeTheNextOne) {
  const std::string forged = test_support::ForgedAnswerAfterDirective();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    test_support::MockGemini mock({"--script", "delay=0", "--quiet"}, tls);
    ASSERT_TRUE(mock.ok());
    ClientOptions options;
    options.ca_file = mock.CertFile();
    auto client = MakeClient(options);
    const std::string url = mock.BaseURL() + "/v1beta/models/m:streamGenerateContent?alt=sse";
    auto asking = [](const std::string& directive) {
      return Request{.method = "POST",
                     .content_type = "application/json",
                     .headers = {{"x-goog-api-key", "k"}},
                     .body = R"({"contents":[{"role":"user","parts":[{"text":"#mock )" + directive + R"("}]}]})"};
    };
    std::size_t idle = 0;
    const std::vector<Outcome> outcomes = ExchangesOf(
        *client, {{url, asking("text=one " + forged)}, {url, asking("text=two")}, {url, asking("text=three")}}, &idle);
    ASSERT_EQ(outcomes.size(), 3u);
    const char* texts[] = {"one", "two", "three"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(outcomes[i].error) << outcomes[i].error.message();
      EXPECT_NE(outcomes[i].body.find(std::string("\"text\":\"") + texts[i] + "\""), std::string::npos)
          << outcomes[i].body;
    }
    EXPECT_EQ(idle, 1u);
  }
}

}  // namespace
}  // namespace brinmoor::net
