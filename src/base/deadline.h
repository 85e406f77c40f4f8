// Deadline: the time limit of one wait (a read, a connect, a handshake), on
// brinmoor::Clock. Once the limit passes with the wait still on, `expire`
// runs (it cancels the wait, e.g. the socket's pending operations, which
// then end with operation_aborted), and Disarm says that the time ran out.
// The state lives apart from its owner: an expiry delivered after the wait
// has been disarmed finds none on and does nothing, even once the owner is
// gone.
//
// Threads: the executor given, which runs the waits it times.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"

namespace brinmoor {

class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, std::function<void()> expire);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Starts the clock for the wait about to begin (a wait timed before is
  // timed no more).
  void Arm(Clock::duration limit) { ArmAt(Clock::now() + limit); }
  void ArmAt(Clock::time_point at);
  // The wait has ended; true when its time ran out first.
  bool Disarm();

 private:
  struct State {
    unsigned waits = 0;
    unsigned awaited = 0;  // the wait being timed; 0: none
    bool expired = false;
    std::function<void()> expire;
  };
  Timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace brinmoor
