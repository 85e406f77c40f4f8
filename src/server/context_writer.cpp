#include "server/context_writer.h"

#include <string>
#include <utility>

#include "base/clear_keeping.h"

namespace brinmoor::server {

void AnswerRefused(http::Context& c, const exchange::RefusedAnswer& refused) {
  c.Header("Retry-After", std::to_string(refused.retry_after_seconds));
  c.JSON(refused.status, refused.body);
}

void ContextWriter::Refuse(const exchange::RefusedAnswer& refused) { AnswerRefused(c_, refused); }

void ContextWriter::OpenEventStream() { c_.Header("Content-Type", "text/event-stream"); }

boost::asio::awaitable<Error> ContextWriter::Write(std::string_view bytes) {
  if (held_.empty()) co_return co_await c_.Write(bytes);
  held_.append(bytes);
  const Error err = co_await c_.Write(held_);
  Release();
  co_return err;
}

// Every write goes out at once, so a flush only makes sure the head is out.
boost::asio::awaitable<void> ContextWriter::Flush() { (void)co_await c_.Flush(); }

bool ContextWriter::TryWrite(std::string_view bytes, bool more, Error& err) {
  err = Error();
  if (more && held_.size() + bytes.size() <= kHoldBytes) {
    held_.append(bytes);
    return true;
  }
  std::string_view block = bytes;
  if (!held_.empty()) {
    held_.append(bytes);
    block = held_;
  }
  if (!c_.TryWrite(block, err)) return false;  // held_ stays as it is until WriteRest
  Release();
  return true;
}

boost::asio::awaitable<Error> ContextWriter::WriteRest(std::string_view bytes) {
  (void)bytes;  // the Context keeps what it did not send
  const Error err = co_await c_.WriteRest();
  Release();
  co_return err;
}

void ContextWriter::WatchClientGone(std::function<void()> on_gone) { c_.WatchClientClose(std::move(on_gone)); }

void ContextWriter::StopWatchingClient() { c_.StopWatchingClient(); }

void ContextWriter::Release() { ClearKeeping(held_, kKeptBytes); }

}  // namespace brinmoor::server
