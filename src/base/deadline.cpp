/*
 * Times one wait at a time: each arming takes a new number, and a timer handler that was already
 * queued when its wait ended finds another number awaited and does nothing.
 */
#include "base/deadline.h"

#include <utility>

namespace brinmoor {

Deadline::Deadline(const boost::asio::any_io_executor& executor, std::function<void()> expire)
    : timer_(executor), state_(std::make_shared<State>()) {
  state_->expire = std::move(expire);
}

void Deadline::ArmAt(Clock::time_point at) {
  // Zero means no wait, so a counter that wraps to 0 steps on to 1.
  const unsigned wait = ++state_->waits == 0 ? ++state_->waits : state_->waits;
  state_->awaited = wait;
  state_->expired = false;
  timer_.expires_at(at);
  timer_.async_wait([state = state_, wait](boost::system::error_code ec) {
    if (ec || state->awaited != wait) return;
    state->expired = true;
    state->expire();
  });
}

bool Deadline::Disarm() {
  state_->awaited = 0;
  timer_.cancel();
  return state_->expired;
}

}  // namespace brinmoor
