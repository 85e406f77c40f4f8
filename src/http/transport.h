// Transport: what a Context sends its answer through, one per connection.
// The server's connection implements it over its socket; tests may record.
//
// Threads: only the connection's strand calls it.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/error.h"

namespace brinmoor::http {

namespace asio = boost::asio;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends every byte of `buffers` in order; gives the failure's text in the
  // form "write tcp <local>-><peer>: write: broken pipe".
  virtual asio::awaitable<Error> Send(std::span<const asio::const_buffer> buffers) = 0;
  // Sends what of `buffers` the connection takes at once, without waiting;
  // gives how many bytes that was, the rest left for Send. A failure is
  // given in `err`, in Send's form. By default nothing is sent here.
  virtual std::size_t TrySend(std::span<const asio::const_buffer> buffers, Error& err) {
    (void)buffers;
    err = Error();
    return 0;
  }
  // The connection's strand.
  virtual asio::any_io_executor Executor() const = 0;
  // True once the server is stopping: the answer must close the connection.
  virtual bool Closing() const { return false; }
  // Calls `on_close` (on the connection's strand) once the client has
  // closed or reset the connection while nothing is read from it; gives
  // up quietly if the client sends more instead. One watch at a time.
  virtual void WatchPeerClose(std::function<void()> on_close) { (void)on_close; }
  // Ends the watch. Only while nothing else is awaited on the connection.
  virtual void StopWatchingPeer() {}
};

}  // namespace brinmoor::http
