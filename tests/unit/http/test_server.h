// Test fixtures for the HTTP framework: an Engine served in-process on an
// ephemeral loopback port, a raw socket client and a small response parser
// that keeps the chunks as they came.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/engine.h"
#include "http/output.h"

namespace http_test {

namespace http = brinmoor::http;

// Serves `engine` (set up by the caller) on 127.0.0.1 and a free port.
class TestServer {
 public:
  explicit TestServer(const std::function<void(http::Engine&)>& setup) {
    engine_.SetThreads(2);
    setup(engine_);
    auto port = engine_.Listen("127.0.0.1:0");
    if (!port) ADD_FAILURE() << port.error().message();
    port_ = port ? *port : 0;
    thread_ = std::thread([this] { (void)engine_.Serve(); });
  }
  ~TestServer() {
    engine_.Stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }

 private:
  http::Engine engine_;
  int port_ = 0;
  std::thread thread_;
};

// A connected client socket; reads give up after a few seconds of silence.
class Client {
 public:
  explicit Client(int port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      addr.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) ADD_FAILURE() << "connect failed";
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends all of `bytes`; false when the peer has gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `done(received)` holds, the peer closes or 10 s pass.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(received_) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  std::string ReadAll() {
    return ReadUntil([](const std::string&) { return false; });
  }
  bool closed() const { return closed_; }
  void Clear() { received_.clear(); }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

struct Response {
  int status = 0;  // 0: incomplete
  std::string head;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::vector<std::string> chunks;             // for a chunked body
  std::string body;                            // de-chunked
  bool chunked = false;
  size_t size = 0;  // bytes of the whole response

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Parses the response at the start of `raw`; status 0 when it is incomplete.
// `head_only` for the answer to a HEAD request. A body without a length runs
// to the end of `raw`.
inline Response Parse(std::string_view raw, bool head_only = false) {
  Response r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return r;
  r.head = std::string(raw.substr(0, end + 4));
  size_t pos = raw.find("\r\n") + 2;
  const int status = std::atoi(std::string(raw.substr(9, 3)).c_str());
  while (pos < end) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string_view line = raw.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers[name] = std::string(value);
    pos = eol + 2;
  }
  pos = end + 4;
  if (head_only || status == 204 || status == 304 || (status >= 100 && status < 200)) {
    r.size = pos;
  } else if (r.Header("transfer-encoding") == "chunked") {
    r.chunked = true;
    while (true) {
      const size_t eol = raw.find("\r\n", pos);
      if (eol == std::string_view::npos) return Response{};
      const size_t n = std::stoul(std::string(raw.substr(pos, eol - pos)), nullptr, 16);
      if (raw.size() < eol + 2 + n + 2) return Response{};
      if (n == 0) {
        r.size = eol + 4;
        break;
      }
      r.chunks.emplace_back(raw.substr(eol + 2, n));
      r.body += r.chunks.back();
      pos = eol + 2 + n + 2;
    }
  } else if (r.Has("content-length")) {
    const size_t n = std::stoul(r.Header("content-length"));
    if (raw.size() < pos + n) return Response{};
    r.body = std::string(raw.substr(pos, n));
    r.size = pos + n;
  } else {
    r.body = std::string(raw.substr(pos));
    r.size = raw.size();
  }
  r.status = status;
  return r;
}

// Sends one request and gives its response.
inline Response Fetch(int port, const std::string& request, bool head_only = false, bool ipv6 = false) {
  Client client(port, ipv6);
  client.Send(request);
  const std::string raw = client.ReadUntil([&](const std::string& got) { return Parse(got, head_only).status != 0; });
  return Parse(raw, head_only);
}

inline std::string Get(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers + "\r\n";
}

// An Output that keeps every write, for access lines and reports.
class CaptureOutput final : public http::Output {
 public:
  brinmoor::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

}  // namespace http_test
