// The heartbeat of an exchange's event stream: after each interval of the
// model's silence while the exchange waits on it, the comment line
// ": keep-alive" and a blank line, so that proxies and load balancers do not
// end the stream as idle; a reader of the stream skips it. One timer on
// brinmoor::Clock (a test drives it on simulated time), re-armed only when
// it fires, never per event. The comment goes through the exchange's
// EventSender, so it never meets one of the exchange's own writes.
//
// Threads: the exchange's executor only.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "exchange/event_sender.h"

namespace brinmoor::exchange {

// The comment line of the heartbeat.
inline constexpr std::string_view kHeartbeatComment = ": keep-alive\n\n";

class Heartbeat {
 public:
  // Starts counting the silence now. `sender` must outlive the last comment
  // handed to it: the exchange awaits sender.Idle() after Stop.
  Heartbeat(const boost::asio::any_io_executor& executor, std::chrono::seconds interval, EventSender& sender);
  ~Heartbeat();  // Stop
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // The exchange waits on the model from now: the silence counts from here.
  void ModelWaitBegins();
  // The model answered (or failed): no comment until the exchange waits again.
  void ModelWaitEnds();
  // No comment after this; one handed to the sender already is still written.
  void Stop();

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& state, Clock::time_point at);
  static void Tick(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace brinmoor::exchange
