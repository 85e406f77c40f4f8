// One connection of the server: reads requests one after another (keep-alive
// and pipelining), hands each to the dispatcher as a Context and closes when
// the client or the answer asks for it. Over-limit requests get 413 or 431,
// malformed ones 400 (request_parser.h), without reaching the dispatcher;
// the read buffer holds at most a head at its limit and one read more. A
// connection whose next request head is not in within the head timeout is
// closed; a body that stops moving for the body timeout gets 408 and the
// connection closes; both run on brinmoor::Clock and are noticed within
// CoarseDeadline::kTick. Answers have no time limit.
//
// Threads: the coroutine runs on the socket's executor, an io_context run by
// one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/coarse_deadline.h"
#include "http/client_ip.h"
#include "http/context.h"
#include "http/observer.h"
#include "http/request_parser.h"

namespace brinmoor::http {

// Routes one request and sends its answer. Must outlive every connection.
using Dispatcher = std::function<asio::awaitable<void>(Context&)>;

// The limits of every connection, each given by the caller: no default here.
struct ConnectionLimits {
  // From when the connection starts waiting for a head (also between
  // keep-alive requests) until the whole head is in, so that idle and
  // trickling connections do not pile up.
  std::chrono::seconds header_timeout;
  // The longest pause between two reads of a request body.
  std::chrono::seconds body_timeout;
  // The largest request body; beyond it 413 and the connection closes.
  std::size_t max_body_bytes;
};

// How long a connection that has sent no request yet may take over its
// first once a stop has begun: a proxy sends it as soon as it connects, and
// a connection cut before it answers would lose that request.
inline constexpr std::chrono::seconds kFirstRequestWhileStopping{1};

// The connections of one io thread, for an orderly stop. Once `closing` is
// set, each connection answers the request it is on with "Connection: close"
// and then closes; CloseIdle closes those that wait for another request and
// have received nothing of it, and gives a new connection that has not sent
// its first kFirstRequestWhileStopping for it. Made by the engine per thread;
// CloseIdle and CloseAll run on that thread only, `closing` and `open` are
// shared by all.
class ConnectionSet {
 public:
  ConnectionSet(const std::atomic<bool>& closing, std::atomic<std::size_t>& open) : closing_(closing), open_(open) {}
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  bool Closing() const { return closing_.load(std::memory_order_relaxed); }
  // Ends the connections that wait for another request with no byte of it
  // received; shortens the wait of those that have sent none yet.
  void CloseIdle();
  // Ends every connection now: whatever each awaits fails (a write to a
  // client that reads nothing included).
  void CloseAll();

  // One connection's entry, in its coroutine's frame.
  struct Member {
    asio::ip::tcp::socket* socket = nullptr;
    // While the connection waits for a request head: what it has of it.
    const boost::beast::flat_buffer* buffer = nullptr;
    const RequestParser* parser = nullptr;
    CoarseDeadline* deadline = nullptr;  // times that wait
    bool fresh = true;                   // no request head read yet
    Member* prev = nullptr;
    Member* next = nullptr;
  };
  void Add(Member& m);
  void Remove(Member& m);

 private:
  const std::atomic<bool>& closing_;
  std::atomic<std::size_t>& open_;
  Member* head_ = nullptr;
};

// Serves one connection until it closes. With `set`, it takes part in an
// orderly stop (above); `observer` (may be null) hears of the requests
// answered here without reaching the dispatcher; the caller counts the
// connection itself.
asio::awaitable<void> ServeConnection(asio::ip::tcp::socket socket, const Dispatcher& dispatch,
                                      const TrustedProxies& trusted, const ConnectionLimits& limits,
                                      ConnectionSet* set = nullptr, ServerObserver* observer = nullptr);

// "192.0.2.1:80" or "[2001:db8::1]:80"; an IPv4-mapped address in dotted form.
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace brinmoor::http
