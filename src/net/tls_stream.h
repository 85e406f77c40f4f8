// TLS over a TCP socket with OpenSSL reading and writing the socket itself:
// a record goes from the socket into OpenSSL's buffer and is decrypted into
// the caller's, with no buffers of its own between them (as Asio's stream
// has, four of a record's size each), and OpenSSL's buffers are let go
// while a connection waits. Waits for the socket through Asio's reactor;
// a read that found the socket drained makes the next one wait without
// asking it again. The socket is non-blocking from then on. Errors are those of Asio's own
// TLS stream: stream_truncated for a peer that closed without a word, the
// socket's for a failed read or write, OpenSSL's (in Asio's SSL category)
// for the rest.
//
// Threads: one operation of each kind at a time, on the socket's executor.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace brinmoor::net {

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  // The client's handshake; completes with (error_code, 0).
  template <class Token>
  auto async_handshake(Token&& token) {
    return Start(
        [](SSL* ssl, std::size_t& n) {
          n = 0;
          return SSL_connect(ssl);
        },
        std::forward<Token>(token));
  }

  // Decrypted bytes into the first non-empty buffer; (error_code, size_t).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer into = First(buffers);
    return Start([into](SSL* ssl, std::size_t& n) { return SSL_read_ex(ssl, into.data(), into.size(), &n); },
                 std::forward<Token>(token), /*reads=*/true);
  }

  // One record of the buffers' first bytes (a request's head and body
  // together, as one record and one send); (error_code, size_t).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::unique_ptr<std::string> copy;
    const boost::asio::const_buffer out = Gather(buffers, copy);
    return Start([out, copy = std::move(copy)](
                     SSL* ssl, std::size_t& n) { return SSL_write_ex(ssl, out.data(), out.size(), &n); },
                 std::forward<Token>(token));
  }

 private:
  enum class Want { kNothing, kRead, kWrite };

  // Clears what would make the next call's result look like a failure.
  static void BeforeCall();
  // What OpenSSL's `result` asks for; sets `ec` when it is a failure.
  Want After(int result, boost::system::error_code& ec);

  // Calls `call` until OpenSSL has done it or failed, waiting for the socket
  // between calls; completes through the executor, never from within.
  template <class Call>
  struct Op {
    Op(TlsStream& s, Call c, bool r) : stream(s), call(std::move(c)), reads(r) {}

    TlsStream& stream;
    Call call;
    bool reads;  // an SSL_read: it needs the socket when OpenSSL holds nothing
    bool waited = false;
    bool reading = false;  // waiting for the socket to have bytes
    boost::system::error_code done_ec;
    std::size_t done_n = 0;
    bool done = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (done) return self.complete(done_ec, done_n);
      if (reading) stream.drained_ = false;  // the socket has bytes again, or has ended
      reading = false;
      if (ec) return self.complete(ec, std::size_t{0});
      std::size_t n = 0;
      Want want = Want::kNothing;
      if (!stream.socket_.is_open()) {
        ec = boost::asio::error::bad_descriptor;
      } else if (reads && stream.drained_ && SSL_has_pending(stream.ssl_) == 0) {
        want = Want::kRead;  // what the call would find out, for less
      } else {
        stream.BeforeCall();
        want = stream.After(call(stream.ssl_, n), ec);
      }
      if (want == Want::kRead) {
        waited = true;
        reading = true;
        return stream.socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
      }
      if (want == Want::kWrite) {
        waited = true;
        return stream.socket_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
      }
      if (waited) return self.complete(ec, n);
      done = true;
      done_ec = ec;
      done_n = n;
      boost::asio::post(stream.socket_.get_executor(), std::move(self));
    }
  };

  template <class Call, class Token>
  auto Start(Call call, Token&& token, bool reads = false) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Call>(*this, std::move(call), reads), token, socket_);
  }

  template <class MutableBuffers>
  static boost::asio::mutable_buffer First(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() != 0) return *it;
    }
    return {};
  }

  // The first bytes of `buffers`, at most a record's: the first buffer
  // itself when the others are empty or it fills a record, else a copy in
  // `copy` (which the write holds until it is done: it must find the same
  // bytes each time it is tried again).
  template <class ConstBuffers>
  static boost::asio::const_buffer Gather(const ConstBuffers& buffers, std::unique_ptr<std::string>& copy) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    const boost::asio::const_buffer first = *it;
    std::size_t rest = 0;
    for (auto next = std::next(it); next != end; ++next) rest += boost::asio::const_buffer(*next).size();
    if (rest == 0 || first.size() >= kRecordBytes) return first;
    copy = std::make_unique<std::string>();
    copy->reserve(std::min(first.size() + rest, kRecordBytes));
    for (; it != end && copy->size() < kRecordBytes; ++it) {
      const boost::asio::const_buffer b = *it;
      copy->append(static_cast<const char*>(b.data()), std::min(b.size(), kRecordBytes - copy->size()));
    }
    return boost::asio::buffer(*copy);
  }

  static constexpr std::size_t kRecordBytes = 16 * 1024;  // a TLS record's most plaintext

  friend struct SocketBio;
  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_;
  // The socket's last read came short: it has nothing now, and OpenSSL's
  // next read is a wait without a system call to learn so.
  bool drained_ = false;
};

}  // namespace brinmoor::net
