#include "exchange/event_sender.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/logger.h"

namespace brinmoor::exchange {

namespace {

log::Tag Log() { return log::T("server/ai"); }

}  // namespace

EventSender::EventSender(ResponseWriter& writer, boost::asio::any_io_executor executor, ExchangeControl* stop_when_gone)
    : writer_(writer), executor_(std::move(executor)), stop_when_gone_(stop_when_gone) {}

boost::asio::awaitable<void> EventSender::Send(std::string_view bytes) {
  if (TrySend(bytes)) co_return;
  co_await SendRest(bytes);
}

bool EventSender::TrySend(std::string_view bytes, bool more) {
  if (busy_) return false;
  if (gone_) return true;
  busy_ = true;
  Error err;
  bool done = false;
  try {
    done = writer_.TryWrite(bytes, more, err);
  } catch (...) {
    GiveBack();
    throw;
  }
  if (!done) {
    begun_ = true;
    return false;
  }
  held_ = more && !err;
  GiveBack();
  if (err) BrowserLeft(err);
  return true;
}

boost::asio::awaitable<void> EventSender::SendRest(std::string_view bytes) {
  if (!begun_) {
    co_await Take();
    co_await SendTaken(bytes);
    co_return;
  }
  begun_ = false;
  Error err;
  try {
    err = co_await writer_.WriteRest(bytes);
  } catch (...) {
    GiveBack();
    throw;
  }
  Finish(err);
}

bool EventSender::TryTake() {
  if (busy_) return false;
  busy_ = true;
  return true;
}

boost::asio::awaitable<void> EventSender::SendTaken(std::string_view bytes) {
  Error err;
  if (!gone_) {
    // Given back on a throw too; not from a destructor, as a frame destroyed
    // unfinished (its io_context gone) may outlive the sender.
    try {
      if (!writer_.TryWrite(bytes, false, err)) err = co_await writer_.WriteRest(bytes);
    } catch (...) {
      GiveBack();
      throw;
    }
  }
  Finish(err);
}

void EventSender::Finish(const Error& err) {
  held_ = false;
  GiveBack();
  // A write that fails means the connection is broken: every later one would
  // fail too, and log its own record.
  if (err) BrowserLeft(err);
}

boost::asio::awaitable<void> EventSender::Idle() {
  co_await Take();
  GiveBack();
}

void EventSender::BrowserLeft(const Error& why) {
  if (gone_) return;
  gone_ = true;
  if (stop_when_gone_ == nullptr) {
    Log().Wrnf("The browser has gone (%v): the model's reply is read to its end, and no more written", why);
    return;
  }
  Log().Wrnf("The browser has gone (%v): stopped reading the model", why);
  stop_when_gone_->RequestStop(StopReason::kBrowserGone);
}

boost::asio::awaitable<void> EventSender::Take() {
  while (busy_) {
    freed_.emplace(executor_, std::chrono::steady_clock::time_point::max());
    (void)co_await freed_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  freed_.reset();  // so that giving back costs nothing while no one waits
  busy_ = true;
}

void EventSender::GiveBack() {
  busy_ = false;
  if (freed_) freed_->cancel();
}

}  // namespace brinmoor::exchange
