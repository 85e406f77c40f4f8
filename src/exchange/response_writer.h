// Where an exchange's answer goes: the HTTP answer of its chat, adapted by
// the chat handler (a test gives its own). Either the answer to a refused
// chat, or an event stream written block by block.
//
// Threads: used from the exchange's own coroutine, on its executor, only.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "exchange/limits.h"

namespace brinmoor::exchange {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The chat was refused before it reached the model: `refused` is the
  // whole answer. Nothing is written after it.
  virtual void Refuse(const RefusedAnswer& refused) = 0;
  // The chat was admitted: the answer is an event stream from now on.
  virtual void OpenEventStream() {}
  // Writes one block of the body; an error when the client cannot take it.
  virtual boost::asio::awaitable<Error> Write(std::string_view bytes) = 0;
  // Sends what was written to the client now.
  virtual boost::asio::awaitable<void> Flush() = 0;
  // Write and, unless `more`, Flush, without suspending where the client
  // takes the bytes at once. `more`: another block follows at once, and the
  // writer may hold this one to send them together; an empty block without
  // `more` sends what is held. True when done, with Write's error in `err`.
  // False: the caller awaits WriteRest(bytes) before any other write, with
  // `bytes` alive and unchanged until it returns. By default nothing is
  // done here and WriteRest writes and flushes.
  virtual bool TryWrite(std::string_view bytes, bool more, Error& err) {
    (void)bytes;
    (void)more;
    err = Error();
    return false;
  }
  virtual boost::asio::awaitable<Error> WriteRest(std::string_view bytes) {
    Error err = co_await Write(bytes);
    co_await Flush();
    co_return err;
  }
  // Calls `on_gone` once the client has closed the connection; by default
  // the client's leaving shows only in failing writes.
  virtual void WatchClientGone(std::function<void()> on_gone) { (void)on_gone; }
  // Ends that watch; called once the exchange writes nothing more.
  virtual void StopWatchingClient() {}
};

}  // namespace brinmoor::exchange
