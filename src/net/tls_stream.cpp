#include "net/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ssl/error.hpp>

namespace brinmoor::net {

namespace {

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

// OpenSSL's socket BIO, but for send's MSG_NOSIGNAL (a peer that has gone
// is an error, never a SIGPIPE) and for reads that skip the system call
// when the last one found the socket drained.
struct SocketBio {
  static TlsStream& Of(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int Write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(Of(bio).socket_.native_handle(), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && WouldBlock(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
  }

  static int Read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    TlsStream& stream = Of(bio);
    if (stream.drained_) {
      BIO_set_retry_read(bio);
      return -1;
    }
    const ssize_t n = ::recv(stream.socket_.native_handle(), data, static_cast<std::size_t>(size), 0);
    if (n < 0 && WouldBlock(errno)) {
      stream.drained_ = true;
      BIO_set_retry_read(bio);
    } else if (n > 0 && n < size) {
      stream.drained_ = true;
    }
    return static_cast<int>(n);
  }

  static long Ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }
};

namespace {

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brinmoor socket");
    BIO_meth_set_write(m, SocketBio::Write);
    BIO_meth_set_read(m, SocketBio::Read);
    BIO_meth_set_ctrl(m, SocketBio::Ctrl);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  // Records as large as the socket holds in one read; buffers let go when empty.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  BIO* bio = BIO_new(SocketMethod());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::BeforeCall() {
  // SSL_get_error reads the thread's error queue: an error left there by
  // other work would pass for this call's. Most calls find it empty, and
  // looking costs less than clearing.
  if (ERR_peek_error() != 0) ERR_clear_error();
  errno = 0;
}

TlsStream::Want TlsStream::After(int result, boost::system::error_code& ec) {
  const int saved_errno = errno;
  const int error = SSL_get_error(ssl_, result);
  switch (error) {
    case SSL_ERROR_NONE: return Want::kNothing;
    case SSL_ERROR_WANT_READ: return Want::kRead;
    case SSL_ERROR_WANT_WRITE: return Want::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;  // the peer's close_notify
      return Want::kNothing;
    case SSL_ERROR_SYSCALL: {
      const unsigned long queued = ERR_get_error();
      if (queued != 0) {
        ec = boost::system::error_code(static_cast<int>(queued), boost::asio::error::get_ssl_category());
      } else if (saved_errno != 0) {
        ec = boost::system::error_code(saved_errno, boost::system::system_category());
      } else {
        ec = boost::asio::ssl::error::stream_truncated;
      }
      return Want::kNothing;
    }
    default: {
      const unsigned long queued = ERR_get_error();
      ERR_clear_error();
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = boost::asio::ssl::error::stream_truncated;
      } else if (queued != 0) {
        ec = boost::system::error_code(static_cast<int>(queued), boost::asio::error::get_ssl_category());
      } else {
        ec = boost::asio::ssl::error::unexpected_result;
      }
      return Want::kNothing;
    }
  }
}

}  // namespace brinmoor::net
