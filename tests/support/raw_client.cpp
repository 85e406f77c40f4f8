/*
 * Drives one loopback TCP connection at the level of bytes, for tests that care how and when data
 * arrives. The reading methods go through ReadUntil, which appends to received_ and tests its stop
 * condition on the whole of it, not just on the newest block. closed_ notes that the peer's side
 * has ended, while fd_ at -1 means that this side has no connection.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/http_client.h"

namespace test_support {

namespace {

// A socket connected to the loopback port as `options` ask; -1 when the
// connect (or the bind to the source address) fails.
int Connect(int port, const RawClient::Options& options) {
  const int fd = socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because the TCP handshake fixes the window scale from the buffer size.
  if (options.receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  }
  int rc = 0;
  if (options.ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    if (!options.source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, options.source.c_str(), &from.sin_addr);
      rc = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (rc == 0) rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RawClient::RawClient(int port) : RawClient(port, Options{}) {}

RawClient::RawClient(int port, Options options) : on_data_(std::move(options.on_data)) {
  fd_ = Connect(port, options);
  connected_ = fd_ >= 0;
  if (!connected_ && options.must_connect) ADD_FAILURE() << "cannot connect to port " << port;
}

RawClient::~RawClient() { Close(); }

bool RawClient::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return, where SIGPIPE would end the test program.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawClient::ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  char buf[65536];
  // The condition is tested before the first wait, so bytes already held can satisfy it without a
  // read. A null condition reads until the peer closes or the cap passes.
  while (fd_ >= 0 && !closed_ && !(done && done(received_))) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew for each block, so the cap bounds the whole call even when
    // data trickles in.
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // 0 is an orderly end and a negative value an error; both end reading for good, and errno
    // tells a reset apart.
    if (n <= 0) {
      closed_ = true;
      reset_by_peer_ = n < 0 && errno == ECONNRESET;
      break;
    }
    received_.append(buf, static_cast<size_t>(n));
    if (on_data_) on_data_(std::string(buf, static_cast<size_t>(n)));
  }
  return received_;
}

bool RawClient::ReadFor(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds cap) {
  ReadUntil(done, cap);
  // Tested again because ReadUntil also returns on a timeout or a close.
  return done(received_);
}

bool RawClient::ReadFor(std::string_view text, std::chrono::milliseconds cap) {
  return ReadFor([text](const std::string& got) { return got.find(text) != std::string::npos; }, cap);
}

HttpResponse RawClient::ReadResponse(bool head_only) {
  // The buffer is parsed from its start after each block. The outer parse also serves a timeout or
  // an early close, and then gives the part that came.
  return ParseResponse(ReadUntil([&](const std::string& got) { return ParseResponse(got, head_only).complete; }),
                       head_only);
}

bool RawClient::ReadToEnd(std::chrono::milliseconds cap) {
  ReadUntil(nullptr, cap);
  return closed_;
}

std::string RawClient::ReadAll(std::chrono::milliseconds cap) { return ReadUntil(nullptr, cap); }

// Takes nothing from the socket. A close by the peer counts as readable too, since a recv would
// return at once.
bool RawClient::Readable(std::chrono::milliseconds wait) const {
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

void RawClient::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

void RawClient::Shutdown() { shutdown(fd_, SHUT_RDWR); }

void RawClient::Reset() {
  // Linger on with zero seconds makes the close drop unsent data and send a reset in place of the
  // normal ending.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a second Close, such as the destructor's, harmless: the old number may by then belong to
  // another descriptor.
  fd_ = -1;
  connected_ = false;
}

bool CanConnect(int port) { return RawClient(port, {.must_connect = false}).connected(); }

}  // namespace test_support
