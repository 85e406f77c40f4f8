// Test support: a blocking client socket to a loopback port, for tests that
// write requests byte by byte and read answers as they come: it connects
// (from a chosen source address, with a chosen receive window), sends, reads
// until an event or the peer's close, half-closes, and leaves with a reset.
// Each read waits at most its cap, which only a hang reaches.
//
// Threads: one thread uses a client, except that Send may run on a thread of
// its own while the test's thread reads; Shutdown then ends both.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace test_support {

struct HttpResponse;  // support/http_client.h

class RawClient {
 public:
  // The cap of a read when the caller names none.
  static constexpr std::chrono::milliseconds kReadCap = std::chrono::seconds(60);

  struct Options {
    bool ipv6 = false;         // to ::1 rather than 127.0.0.1
    std::string source = {};   // the local address to connect from ("127.0.0.2"); "" lets the kernel choose
    int receive_buffer = 0;    // SO_RCVBUF set before connecting, in bytes; 0 keeps the default
    bool must_connect = true;  // a failed connect fails the test
    // Sees each block of bytes as it arrives.
    std::function<void(const std::string& block)> on_data = nullptr;
  };

  explicit RawClient(int port);
  RawClient(int port, Options options);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Sends all of `bytes`; false when the peer has gone.
  bool Send(std::string_view bytes);

  // Reads until `done(received so far)` holds, the peer closes or `cap`
  // passes; gives what has come.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds cap = kReadCap);
  // The same; gives whether `done` holds.
  bool ReadFor(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds cap = kReadCap);
  // Reads until what has come holds `text`; gives whether it does.
  bool ReadFor(std::string_view text, std::chrono::milliseconds cap = kReadCap);
  // Reads until one whole response is in (or the peer closes); parses it.
  HttpResponse ReadResponse(bool head_only = false);
  // Reads until the peer closes; gives whether it did within `cap`.
  bool ReadToEnd(std::chrono::milliseconds cap = kReadCap);
  // Reads until the peer closes; gives what has come.
  std::string ReadAll(std::chrono::milliseconds cap = kReadCap);
  // Whether bytes (or the peer's close) wait to be read within `wait`.
  bool Readable(std::chrono::milliseconds wait) const;

  const std::string& received() const { return received_; }
  void Clear() { received_.clear(); }
  bool closed() const { return closed_; }                // the peer closed or reset the connection
  bool reset_by_peer() const { return reset_by_peer_; }  // ... and it was a reset

  void ShutdownWrite();
  // Shuts both ways: a Send blocked on another thread returns.
  void Shutdown();
  // Closes with a reset (SO_LINGER 0); the client is then unconnected.
  void Reset();
  // Closes with a FIN; the client is then unconnected.
  void Close();

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  bool reset_by_peer_ = false;
  std::string received_;
  std::function<void(const std::string&)> on_data_;
};

// Whether a connection to 127.0.0.1:port is accepted; false once nothing
// listens there.
bool CanConnect(int port);

}  // namespace test_support
