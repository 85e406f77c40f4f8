#include "exchange/heartbeat.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "base/clock.h"

namespace brinmoor::exchange {

// Shared with the timer's handler, which may run after the heartbeat is gone.
struct Heartbeat::State {
  State(const boost::asio::any_io_executor& executor, std::chrono::seconds every, EventSender& to)
      : timer(executor), interval(every), sender(to) {}

  Timer timer;
  std::chrono::seconds interval;
  EventSender& sender;
  bool waiting = false;           // on the model
  Clock::time_point quiet_since;  // the browser got its last byte
  bool stopped = false;
};

Heartbeat::Heartbeat(const boost::asio::any_io_executor& executor, std::chrono::seconds interval, EventSender& sender)
    : state_(std::make_shared<State>(executor, interval, sender)) {
  state_->quiet_since = Clock::now();
  Arm(state_, state_->quiet_since + interval);
}

Heartbeat::~Heartbeat() { Stop(); }

void Heartbeat::ModelWaitBegins() {
  state_->waiting = true;
  state_->quiet_since = Clock::now();
}

void Heartbeat::ModelWaitEnds() { state_->waiting = false; }

void Heartbeat::Stop() {
  state_->stopped = true;
  state_->timer.cancel();
}

void Heartbeat::Arm(const std::shared_ptr<State>& state, Clock::time_point at) {
  state->timer.expires_at(at);
  state->timer.async_wait([state](boost::system::error_code ec) {
    if (!ec && !state->stopped) Tick(state);
  });
}

// At each expiry: the comment when the model has been silent for a whole
// interval, else a sleep until it could have been.
void Heartbeat::Tick(const std::shared_ptr<State>& state) {
  State& s = *state;
  const Clock::time_point now = Clock::now();
  if (!s.waiting || s.sender.Busy()) {
    Arm(state, now + s.interval);
    return;
  }
  if (now - s.quiet_since < s.interval) {
    Arm(state, s.quiet_since + s.interval);
    return;
  }
  s.quiet_since = now;
  Arm(state, now + s.interval);
  (void)s.sender.TryTake();  // free: checked above
  boost::asio::co_spawn(s.timer.get_executor(), s.sender.SendTaken(kHeartbeatComment),
                        [](const std::exception_ptr&) {});
}

}  // namespace brinmoor::exchange
