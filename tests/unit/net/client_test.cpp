// The outbound client against real servers on loopback: a scripted one that
// answers each request as a test tells it (for pooling, retries and proxies),
// and the stand-in model over TLS (for certificates).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/client.h"
#include "support/mock_gemini.h"
#include "support/process.h"

namespace brinmoor::net {
namespace {

// One accepted connection of the scripted server.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { Close(); }
  // The next request's head and body (by Content-Length); "" when the client closed.
  std::string ReadRequest() {
    while (true) {
      const std::size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = Lower(in_.substr(0, end)).find("content-length: ");
        if (at != std::string::npos) length = std::stoul(in_.substr(at + 16));
        if (in_.size() >= end + 4 + length) {
          std::string request = in_.substr(0, end + 4 + length);
          in_.erase(0, end + 4 + length);
          return request;
        }
      }
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void Send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  int fd_;
  std::string in_;
};

// Accepts connections on 127.0.0.1 and runs `serve` for each, one after
// another, on a thread of its own; counts them.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(Peer&, int index)> serve) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (int index = 0;; ++index) {
        pollfd p{listen_fd_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 50) <= 0) {
        }
        if (stop_) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        accepted_.fetch_add(1);
        Peer peer(fd);
        serve_(peer, index);
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  std::function<void(Peer&, int)> serve_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

constexpr std::string_view kChunkedOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";

struct Outcome {
  Error error;
  int status = 0;
  std::string content_type;
  std::string body;
};

// Runs `exchanges` requests one after another on one io_context (so one
// pool), each read to its end.
std::vector<Outcome> Exchanges(const Client& client, const std::vector<std::string>& urls, Request request = {}) {
  boost::asio::io_context io(1);
  auto run = [&]() -> boost::asio::awaitable<std::vector<Outcome>> {
    std::vector<Outcome> outcomes;
    for (const std::string& text : urls) {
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
    co_return outcomes;
  };
  auto done = boost::asio::co_spawn(io, run(), boost::asio::use_future);
  io.run();
  return done.get();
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
  Request request{.method = "POST", .content_type = "application/json", .headers = {{"x-goog-api-key", "k"}},
                  .body = R"({"a":1})"};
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
  Request request{.method = "POST", .content_type = "application/json", .headers = {{"x-goog-api-key", "k"}},
                  .body = R"({"contents":[{"role":"user","parts":[{"text":"x"}]}]})"};
  const std::string path = "/v1beta/models/m:streamGenerateContent?alt=sse";

  ClientOptions trusting_options;
  trusting_options.ca_file = mock.CertFile();
  auto trusting = MakeClient(trusting_options);
  std::vector<Outcome> ok = Exchanges(*trusting, {"https://localhost:" + port + path, "https://127.0.0.1:" + port + path},
                                      request);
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
  test_support::Process openssl({.args = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                          dir.path() + "/key.pem", "-out", dir.path() + "/cert.pem", "-days", "2",
                                          "-subj", "/CN=other.example", "-addext",
                                          "subjectAltName=DNS:other.example"},
                                 .env = {},
                                 .cwd = ""});
  ASSERT_EQ(openssl.Wait(), 0);
  test_support::MockGemini other({"--script", "text=hi delay=0", "--quiet", "--cert", dir.path() + "/cert.pem", "--key",
                                  dir.path() + "/key.pem"});
  ASSERT_TRUE(other.ok());
  ClientOptions pinned_options;
  pinned_options.ca_file = dir.path() + "/cert.pem";
  auto pinned = MakeClient(pinned_options);
  std::vector<Outcome> mismatch =
      Exchanges(*pinned, {"https://localhost:" + std::to_string(other.port()) + path}, request);
  ASSERT_TRUE(mismatch[0].error);
  EXPECT_EQ(mismatch[0].error.message(), "TLS handshake with localhost: hostname mismatch");
}

}  // namespace
}  // namespace brinmoor::net
