#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/ascii.h"

namespace test_support {

using brinmoor::LowerAscii;

namespace {

int Connect(int port, bool ipv6 = false) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads into `raw` until `done(raw)` holds, the peer closes (sets *closed)
// or `timeout` passes, handing each block to `on_data`.
void ReadInto(int fd, std::string& raw, std::chrono::milliseconds timeout,
              const std::function<bool(const std::string&)>& done,
              const std::function<void(const std::string&)>& on_data, bool* closed) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (!(done && done(raw))) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
    if (on_data) on_data(std::string(buf, static_cast<size_t>(n)));
  }
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  auto it = headers.find(LowerAscii(name));
  return it == headers.end() ? "" : it->second;
}

HttpResponse ParseResponse(std::string_view raw, bool head_only) {
  HttpResponse r;
  r.raw = std::string(raw);
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || !raw.starts_with("HTTP/")) return r;
  r.head = std::string(raw.substr(0, end + 4));
  r.status = std::atoi(r.head.c_str() + r.head.find(' ') + 1);
  for (size_t pos = raw.find("\r\n") + 2; pos < end;) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string_view line = raw.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers[LowerAscii(line.substr(0, colon))] = std::string(value);
    }
    pos = eol + 2;
  }
  size_t pos = end + 4;
  if (head_only || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
    r.complete = true;
    r.size = pos;
  } else if (LowerAscii(r.Header("transfer-encoding")) == "chunked") {
    r.chunked = true;
    while (true) {
      const size_t eol = raw.find("\r\n", pos);
      if (eol == std::string_view::npos) break;
      const size_t n = std::strtoul(std::string(raw.substr(pos, eol - pos)).c_str(), nullptr, 16);
      if (n == 0) {
        r.complete = raw.size() >= eol + 4;
        r.size = eol + 4;
        break;
      }
      r.chunks.emplace_back(raw.substr(eol + 2, n));  // as much of it as came
      r.body += r.chunks.back();
      if (raw.size() < eol + 2 + n + 2) break;
      pos = eol + 2 + n + 2;
    }
  } else if (r.Has("content-length")) {
    const size_t n = std::strtoul(r.Header("content-length").c_str(), nullptr, 10);
    r.body = std::string(raw.substr(pos, n));
    r.complete = raw.size() >= pos + n;
    r.size = pos + n;
  } else {
    r.body = std::string(raw.substr(pos));
    r.complete = true;
    r.size = raw.size();
  }
  if (!r.complete) r.size = 0;
  return r;
}

HttpResponse Fetch(int port, const HttpRequest& request, const std::function<void(const std::string&)>& on_data,
                   std::chrono::milliseconds timeout) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  std::string req = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : request.headers) req += k + ": " + v + "\r\n";
  if (!request.body.empty() || request.method == "POST") {
    req += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  req += "\r\n" + request.body;
  SendAll(fd, req);
  std::string raw;
  ReadInto(fd, raw, timeout, nullptr, on_data, nullptr);
  close(fd);
  return ParseResponse(raw);
}

HttpResponse Get(int port, const std::string& target) {
  HttpRequest r;
  r.target = target;
  return Fetch(port, r);
}

HttpResponse PostJSON(int port, const std::string& target, const std::string& body) {
  HttpRequest r;
  r.method = "POST";
  r.target = target;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  return Fetch(port, r);
}

std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  SendAll(fd, bytes);
  std::string raw;
  ReadInto(fd, raw, timeout, nullptr, nullptr, nullptr);
  close(fd);
  return raw;
}

std::string GetRequest(const std::string& target, const std::string& extra_headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers + "\r\n";
}

RawClient::RawClient(int port, bool ipv6) {
  fd_ = Connect(port, ipv6);
  connected_ = fd_ >= 0;
  if (!connected_) ADD_FAILURE() << "cannot connect to port " << port;
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::Send(std::string_view bytes) { return fd_ >= 0 && SendAll(fd_, bytes); }

std::string RawClient::ReadUntil(const std::function<bool(const std::string&)>& done) {
  if (fd_ >= 0) ReadInto(fd_, received_, std::chrono::seconds(10), done, nullptr, &closed_);
  return received_;
}

HttpResponse RawClient::ReadResponse(bool head_only) {
  return ParseResponse(ReadUntil([&](const std::string& got) { return ParseResponse(got, head_only).complete; }),
                       head_only);
}

std::string RawClient::ReadAll() { return ReadUntil(nullptr); }

void RawClient::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

void RawClient::Reset() {
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
  connected_ = false;
}

HttpResponse Exchange(int port, const std::string& request, bool head_only, bool ipv6) {
  RawClient client(port, ipv6);
  client.Send(request);
  return client.ReadResponse(head_only);
}

}  // namespace test_support
