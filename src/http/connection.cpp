#include "http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/coarse_deadline.h"
#include "base/coroutine_frame.h"
#include "base/deadline.h"
#include "base/format.h"
#include "http/engine.h"
#include "http/request_parser.h"
#include "http/transport.h"
#include "http/url.h"

namespace brinmoor::http {

namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Ends the socket's pending read, which then fails with operation_aborted.
void CancelRead(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

// The most a socket read asks for.
constexpr std::size_t kReadBytes = 64u << 10;
// The read buffer holds a head at its limit and one read more; the framing
// of a body is held to less (RequestParser::Put), and its bytes leave the
// buffer as they are parsed.
constexpr std::size_t kMaxReadBufferBytes = kMaxHeaderBytes + kReadBytes;

// A socket writes at most this many buffers in one call.
constexpr std::size_t kMaxDirectBuffers = 64;

class SocketTransport final : public Transport {
 public:
  SocketTransport(tcp::socket& socket, std::string remote, const ConnectionSet* set)
      : socket_(socket), remote_(std::move(remote)), set_(set) {}

  bool Closing() const override { return set_ != nullptr && set_->Closing(); }

  void WatchPeerClose(std::function<void()> on_close) override {
    watch_ = std::make_shared<PeerWatch>(PeerWatch{std::move(on_close)});
    ArmWatch(watch_);
  }
  void StopWatchingPeer() override {
    if (!watch_) return;
    watch_->on_close = nullptr;
    watch_.reset();
    boost::system::error_code ignored;
    socket_.cancel(ignored);  // the wait ends with operation_aborted
  }

  // Most writes fit the socket's buffer at once: they go out here, without
  // a round through the event loop; only what does not fit is awaited.
  asio::awaitable<Error> Send(std::span<const asio::const_buffer> buffers) override {
    Error err;
    const std::size_t sent = TrySend(buffers, err);
    if (err || sent == asio::buffer_size(buffers)) co_return err;
    boost::beast::buffers_suffix<std::span<const asio::const_buffer>> rest(buffers);
    rest.consume(sent);
    auto [ec, n] = co_await asio::async_write(socket_, rest, kUse);
    co_return ec ? WriteError(ec) : Error();
  }
  // One sendmsg on the non-blocking socket, without Asio's generic path:
  // this runs for every event.
  std::size_t TrySend(std::span<const asio::const_buffer> buffers, Error& err) override {
    err = Error();
    if (!socket_.non_blocking() || buffers.size() > kMaxDirectBuffers) return 0;
    iovec parts[kMaxDirectBuffers];
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      parts[i].iov_base = const_cast<void*>(buffers[i].data());
      parts[i].iov_len = buffers[i].size();
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = buffers.size();
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    err = WriteError(boost::system::error_code(errno, asio::error::get_system_category()));
    return 0;
  }
  asio::any_io_executor Executor() const override { return socket_.get_executor(); }

 private:
  tcp::socket& socket_;
  Error WriteError(const boost::system::error_code& ec) const {
    return Error(Sprintf("write tcp %s->%s: write: %s", Local(), remote_, LowerAscii(ec.message())), {}, ec.value());
  }
  // The local address, for error texts only: asked of the socket when needed.
  std::string Local() const {
    boost::system::error_code ec;
    const auto endpoint = socket_.local_endpoint(ec);
    return ec ? std::string() : EndpointText(endpoint);
  }

  // The watch lives apart from the transport: its wait may end after the connection.
  struct PeerWatch {
    std::function<void()> on_close;  // null once the watch is over
  };
  void ArmWatch(const std::shared_ptr<PeerWatch>& watch) {
    socket_.async_wait(tcp::socket::wait_read, [this, watch](boost::system::error_code ec) {
      if (ec || !watch->on_close) return;
      char byte;
      const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        ArmWatch(watch);
        return;
      }
      if (n > 0) return;  // the client sends more (a pipelined request): it is still there
      std::function<void()> on_close = std::move(watch->on_close);
      watch->on_close = nullptr;
      on_close();
    });
  }

  std::string remote_;
  const ConnectionSet* set_;
  std::shared_ptr<PeerWatch> watch_;
};

// A connection's place in its thread's set, for as long as it is served.
class Membership {
 public:
  Membership(ConnectionSet* set, tcp::socket& socket) : set_(set) {
    member_.socket = &socket;
    if (set_) set_->Add(member_);
  }
  ~Membership() {
    if (set_) set_->Remove(member_);
  }
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  bool Closing() const { return set_ != nullptr && set_->Closing(); }
  bool Fresh() const { return member_.fresh; }
  // The connection waits for a request head with what it has in `buffer`
  // and `parser`, timed by `deadline`.
  void Waiting(const boost::beast::flat_buffer& buffer, const RequestParser& parser, CoarseDeadline& deadline) {
    member_.buffer = &buffer;
    member_.parser = &parser;
    member_.deadline = &deadline;
  }
  void Busy() {
    member_.buffer = nullptr;
    member_.parser = nullptr;
    member_.deadline = nullptr;
    member_.fresh = false;
  }

 private:
  ConnectionSet* set_;
  ConnectionSet::Member member_;
};

// The framework's answers to requests that cannot be served, by status.
struct Refusal {
  int status;
  std::string_view reason;
  std::string_view content_type;
  std::string_view body;
};
constexpr Refusal kRefusals[] = {
    {400, "Bad Request", "text/plain; charset=utf-8", "400 Bad Request"},
    {408, "Request Timeout", "text/plain; charset=utf-8", "408 Request Timeout"},
    {413, "Request Entity Too Large", "application/json; charset=utf-8", R"({"error":"request too large"})"},
    {431, "Request Header Fields Too Large", "text/plain; charset=utf-8", "431 Request Header Fields Too Large"},
};

// The whole answer of refusal `status` (one of kRefusals; else 400).
std::string RefusalAnswer(int status) {
  const Refusal* r = &kRefusals[0];
  for (const Refusal& each : kRefusals) {
    if (each.status == status) r = &each;
  }
  return Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", r->status,
                 r->reason, r->content_type, r->body.size(), r->body);
}

// Sends the refusal of `status`, then closes after reading a little of what
// the client still sends, so that it sees the answer rather than a reset.
asio::awaitable<void> RefuseAndClose(tcp::socket& socket, int status) {
  const std::string answer = RefusalAnswer(status);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), kUse);
  if (ec) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Its expiry may be delivered after this frame and the socket are gone.
  Deadline deadline(socket.get_executor(), [&socket] { CancelRead(socket); });
  deadline.Arm(std::chrono::milliseconds(500));
  std::vector<char> sink(16384);
  for (size_t drained = 0; drained < (8u << 20);) {
    auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(sink), kUse);
    if (read_ec) break;
    drained += got;
  }
  deadline.Disarm();
}

// The refusal for a request that could not be read.
int RefusalStatus(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit) return 431;
  return 400;
}

// Reads on into a request body: parses what `buffer` holds and reads more
// while the parser needs it, until some of the body is taken, the request is
// done or the read fails. Beast's read would let the framing that the parser
// waits on grow the buffer without a limit.
asio::awaitable<boost::system::error_code> ReadBodySome(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                                        RequestParser& parser) {
  while (true) {
    if (buffer.size() != 0) {
      boost::system::error_code ec;
      buffer.consume(parser.Put(buffer.data(), ec));
      if (ec != bhttp::error::need_more) co_return ec;
    }
    // Beast's rule: the room the buffer has (at least 512 bytes), so that a
    // connection's buffer grows only as far as its bodies need.
    const std::size_t room = boost::beast::read_size(buffer, kReadBytes);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), kUse);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      // A body cut short: the parser names it (a partial message).
      boost::system::error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec;
    }
    if (ec) co_return ec;
  }
}

bool ClientWentAway(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

bool ExpectsContinue(const Context::Request& req) {
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && req.version() >= 11 && EqualFoldAscii(it->value(), "100-continue");
}

// What a step of serving a request leaves the connection to do: go on to
// the next step, close, or refuse the request with a status and close.
struct Step {
  enum class Kind { kGoOn, kClose, kRefuse };
  Kind kind = Kind::kGoOn;
  int status = 0;  // kRefuse: the status of the refusal

  static Step GoOn() { return {}; }
  static Step Close() { return {Kind::kClose}; }
  static Step Refuse(int status) { return {Kind::kRefuse, status}; }
  // After a read: on when it worked, close when the client has gone, else the refusal.
  static Step AfterRead(const boost::system::error_code& ec) {
    if (!ec) return GoOn();
    return ClientWentAway(ec) ? Close() : Refuse(RefusalStatus(ec));
  }
};

// One connection while it is served: its socket, its read buffer and the
// deadline of its reads, and the steps of one request.
class Session {
 public:
  Session(tcp::socket& socket, std::string remote, const ConnectionLimits& limits, ConnectionSet* set)
      : socket_(socket),
        remote_(std::move(remote)),
        limits_(limits),
        membership_(set, socket),
        transport_(socket, remote_, set),
        deadline_(socket.get_executor(), [&socket] { CancelRead(socket); }) {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);  // so that a direct write never blocks the thread
  }

  // Reads the next request's head within the head timeout. Stopping: a
  // connection between requests has nothing more to answer; a new one gets
  // a short while for its first request.
  asio::awaitable<Step> ReadHead(RequestParser& parser) {
    if (membership_.Closing() && buffer_.size() == 0) {
      if (!membership_.Fresh()) co_return Step::Close();
      deadline_.Arm(std::min(limits_.header_timeout, kFirstRequestWhileStopping));
    } else {
      deadline_.Arm(limits_.header_timeout);
    }
    membership_.Waiting(buffer_, parser, deadline_);
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, kUse);
    membership_.Busy();
    deadline_.Disarm();
    co_return Step::AfterRead(ec);
  }

  // Reads the request's body, each read within the body timeout (408 past it).
  asio::awaitable<Step> ReadBody(RequestParser& parser) {
    if (ExpectsContinue(parser.get())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUse);
      if (ec) co_return Step::Close();
    }
    boost::system::error_code ec;
    while (!parser.is_done() && !ec) {
      deadline_.Arm(limits_.body_timeout);
      ec = co_await ReadBodySome(socket_, buffer_, parser);
      if (deadline_.Disarm() && ec == asio::error::operation_aborted) co_return Step::Refuse(408);
    }
    co_return Step::AfterRead(ec);
  }

  // Hands the request read to `dispatch` and lets its answer go out.
  asio::awaitable<Step> Answer(RequestParser& parser, const Dispatcher& dispatch, const TrustedProxies& trusted) {
    auto target = ParseTarget(parser.get().target());
    if (!target) co_return Step::Refuse(400);
    Context::Request request = parser.release();
    std::string client = ClientIP(remote_, request["X-Forwarded-For"], request["X-Real-IP"], trusted);
    bool close = false;
    {
      Context c(std::move(request), std::move(target->path), std::move(target->raw_query), std::move(client),
                transport_);
      try {
        co_await dispatch(c);
      } catch (...) {
        c.MarkBroken();  // nothing sane can follow an answer cut short
      }
      close = c.CloseAfter();
    }
    co_return close || membership_.Closing() ? Step::Close() : Step::GoOn();
  }

  // A large body should not pin its buffer for the life of the connection.
  void ShrinkBuffer() {
    if (buffer_.size() == 0 && buffer_.capacity() > (64u << 10))
      buffer_ = boost::beast::flat_buffer(kMaxReadBufferBytes);
  }

  void Close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  tcp::socket& socket_;
  const std::string remote_;
  const ConnectionLimits& limits_;
  Membership membership_;
  SocketTransport transport_;
  boost::beast::flat_buffer buffer_{kMaxReadBufferBytes};
  CoarseDeadline deadline_;  // of each read, one for the connection's life
};

}  // namespace

void ConnectionSet::Add(Member& m) {
  m.next = head_;
  if (head_ != nullptr) head_->prev = &m;
  head_ = &m;
  open_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionSet::Remove(Member& m) {
  if (m.prev != nullptr) m.prev->next = m.next;
  if (m.next != nullptr) m.next->prev = m.prev;
  if (head_ == &m) head_ = m.next;
  m.prev = m.next = nullptr;
  open_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionSet::CloseIdle() {
  for (Member* m = head_; m != nullptr; m = m->next) {
    if (m->parser == nullptr || m->parser->got_some() || m->buffer->size() != 0) continue;
    if (m->fresh) {
      m->deadline->Arm(kFirstRequestWhileStopping);
      continue;
    }
    boost::system::error_code ignored;
    m->socket->cancel(ignored);  // the head read ends as if the client had gone
  }
}

void ConnectionSet::CloseAll() {
  for (Member* m = head_; m != nullptr; m = m->next) {
    boost::system::error_code ignored;
    // Shut down, not closed: the descriptor stays the connection's until its coroutine ends.
    m->socket->shutdown(tcp::socket::shutdown_both, ignored);
    m->socket->cancel(ignored);
  }
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return Sprintf("[%s]:%d", address.to_string(), endpoint.port());
  return Sprintf("%s:%d", address.to_string(), endpoint.port());
}

BRINMOOR_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<void> ServeConnection(tcp::socket socket, const Dispatcher& dispatch, const TrustedProxies& trusted,
                                      const ConnectionLimits& limits, ConnectionSet* set, ServerObserver* observer) {
  boost::system::error_code ec;
  const auto remote_endpoint = socket.remote_endpoint(ec);
  if (ec) co_return;
  Session session(socket, EndpointText(remote_endpoint), limits, set);
  while (true) {
    RequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(limits.max_body_bytes);
    Step step = co_await session.ReadHead(parser);
    if (step.kind == Step::Kind::kGoOn && !parser.is_done()) step = co_await session.ReadBody(parser);
    if (step.kind == Step::Kind::kGoOn) step = co_await session.Answer(parser, dispatch, trusted);
    if (step.kind == Step::Kind::kRefuse) {
      if (observer) observer->RequestDone(kRouteRefused, step.status);
      co_await RefuseAndClose(socket, step.status);
    }
    if (step.kind != Step::Kind::kGoOn) break;
    session.ShrinkBuffer();
  }
  session.Close();
}
BRINMOOR_COROUTINE_FRAME_WARNING_ON

}  // namespace brinmoor::http
