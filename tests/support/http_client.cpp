#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace test_support {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until EOF or timeout, handing each block to `on_data`.
std::string ReadAll(int fd, std::chrono::milliseconds timeout, const std::function<void(const std::string&)>& on_data) {
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::string block(buf, static_cast<size_t>(n));
    raw += block;
    if (on_data) on_data(block);
  }
  return raw;
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

HttpResponse ParseResponse(const std::string& raw) {
  HttpResponse r;
  r.raw = raw;
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return r;
  std::string head = raw.substr(0, head_end);
  size_t sp = head.find(' ');
  r.status = std::atoi(head.c_str() + sp + 1);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[Lower(line.substr(0, colon))] = value;
    }
    pos = next;
  }
  std::string body = raw.substr(head_end + 4);
  if (Lower(r.Header("transfer-encoding")) == "chunked") {
    r.chunked = true;
    size_t p = 0;
    while (p < body.size()) {
      size_t eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t len = std::strtoul(body.substr(p, eol - p).c_str(), nullptr, 16);
      if (len == 0) break;
      r.body += body.substr(eol + 2, len);
      p = eol + 2 + len + 2;
    }
  } else if (r.Has("content-length")) {
    r.body = body.substr(0, std::strtoul(r.Header("content-length").c_str(), nullptr, 10));
  } else {
    r.body = body;
  }
  return r;
}

HttpResponse Fetch(int port, const HttpRequest& request, const std::function<void(const std::string&)>& on_data,
                   std::chrono::milliseconds timeout) {
  int fd = Connect(port);
  if (fd < 0) return {};
  std::string req = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : request.headers) req += k + ": " + v + "\r\n";
  if (!request.body.empty() || request.method == "POST") {
    req += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  req += "\r\n" + request.body;
  SendAll(fd, req);
  std::string raw = ReadAll(fd, timeout, on_data);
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
  int fd = Connect(port);
  if (fd < 0) return "";
  SendAll(fd, bytes);
  std::string raw = ReadAll(fd, timeout, nullptr);
  close(fd);
  return raw;
}

}  // namespace test_support
