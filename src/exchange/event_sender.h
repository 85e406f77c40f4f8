// The exchange's one way to the browser. Each event is written whole with
// one write and a flush, one at a time, so that the heartbeat's comment and
// the exchange's own events never interleave; the events of a burst may be
// held by the writer and flushed together. A write the writer takes at once
// costs no suspension (TrySend). What a failed write means is decided here,
// once: the browser has gone. The first failed write logs one WRN record
// ("The browser has gone (%v): ...") and nothing more is written for the
// exchange; an exchange that stops when its browser has gone is stopped too,
// the others read the model's reply to its end.
//
// Threads: the exchange's executor only. One coroutine at a time may wait
// for the writer (the exchange's own); the heartbeat never waits.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "exchange/open_exchanges.h"
#include "exchange/response_writer.h"

namespace brinmoor::exchange {

class EventSender {
 public:
  // `stop_when_gone`: the exchange to stop once its browser has gone; null:
  // the exchange goes on, writing nothing more. Both `writer` and it outlive
  // the sender.
  EventSender(ResponseWriter& writer, boost::asio::any_io_executor executor, ExchangeControl* stop_when_gone);
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  // Writes `bytes` and flushes (also after a failed write), once no other
  // write is under way; judges a failure. Nothing once the browser has gone.
  boost::asio::awaitable<void> Send(std::string_view bytes);

  // Send without suspending, where no write is under way and the writer
  // takes `bytes` at once: true then. `more`: more events follow at once,
  // and the writer may hold these until them (TryFlush sends what is held).
  // False: the caller awaits SendRest(bytes) before it sends anything
  // else, with `bytes` alive and unchanged until it returns. For the
  // exchange's own coroutine only (the heartbeat uses TryTake).
  bool TrySend(std::string_view bytes, bool more = false);
  // Sends what TrySend left: the rest of the write it began, or, when
  // another write was under way then, the whole of `bytes` after it.
  boost::asio::awaitable<void> SendRest(std::string_view bytes);
  // Sends what the writer holds, as TrySend does (SendRest({}) after false).
  bool TryFlush() { return !held_ || TrySend({}); }

  // Takes the writer now for the write SendTaken makes next; false when a
  // write is under way. For the heartbeat, which must not wait.
  bool TryTake();
  // Send, with the writer taken already; gives it back, also on a throw.
  boost::asio::awaitable<void> SendTaken(std::string_view bytes);

  // Returns once no write is under way.
  boost::asio::awaitable<void> Idle();
  bool Busy() const { return busy_; }

  // The browser has left (`why`): the one record about it and, for an
  // exchange that stops then, the stop; the first time only.
  void BrowserLeft(const Error& why);
  // True once the browser counts as gone: nothing more is written.
  bool BrowserGone() const { return gone_; }

 private:
  boost::asio::awaitable<void> Take();
  void GiveBack();
  // The end of an awaited write: nothing held, the writer given back, a failure judged.
  void Finish(const Error& err);

  ResponseWriter& writer_;
  boost::asio::any_io_executor executor_;
  ExchangeControl* const stop_when_gone_;
  bool busy_ = false;
  bool gone_ = false;
  bool begun_ = false;                              // TrySend began a write that SendRest finishes
  bool held_ = false;                               // the writer may hold events written with more to follow
  std::optional<boost::asio::steady_timer> freed_;  // wakes the one waiting for the writer
};

}  // namespace brinmoor::exchange
