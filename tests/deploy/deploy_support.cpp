/*
 * Fills configuration templates and runs single HTTP exchanges over raw IPv4 sockets. An exchange
 * binds the client's own source address, sends a prepared request and stamps each block of the
 * answer as it arrives. Those stamps, kept with running byte counts, let a caller find when a
 * given byte of the raw answer came in.
 */
#include "deploy/deploy_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "support/http_client.h"
#include "support/process.h"

namespace test_support {

std::string Fill(std::string text, const std::map<std::string, std::string>& fields) {
  for (const auto& [name, value] : fields) {
    const std::string mark = "@" + name + "@";
    // The search goes on behind the inserted value, so a value that contains its own mark is not
    // expanded again and the loop ends.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

std::string Template(const std::string& name) { return ReadFile(std::string(DEPLOY_DIR) + "/" + name); }

namespace {

long long NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

long long Received::ArrivalOf(size_t offset) const {
  for (const auto& [when, size] : blocks) {
    // Sizes are running totals: with blocks ending at 100 and 250, offset 99 came with the first,
    // 100 with the second, and 250 was not received, which gives 0.
    if (offset < size) return when;
  }
  return 0;
}

Received ExchangeFrom(const std::string& source, int port, const std::string& request,
                      std::chrono::milliseconds timeout) {
  Received got;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return got;
  }
  for (size_t off = 0; off < request.size();) {
    const ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.raw.append(buf, static_cast<size_t>(n));
    got.blocks.emplace_back(NowMicros(), got.raw.size());
  }
  close(fd);
  const HttpResponse parsed = ParseResponse(got.raw);
  got.status = parsed.status;
  got.body = parsed.body;
  return got;
}

// "Connection: close" lets ExchangeFrom stop at the end of the stream rather than at its timeout.
// Each line in extra_headers must bring its own CRLF.
std::string ChatRequest(const std::string& agent, const std::string& body, const std::string& extra_headers) {
  return "POST /" + agent +
         "/chat HTTP/1.1\r\nHost: brinmoor.test\r\nContent-Type: application/json\r\n"
         "User-Agent: deploy-test\r\nConnection: close\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace test_support
