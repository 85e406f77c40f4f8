// CoarseDeadline: the time limit of a connection's waits (a read, a connect,
// a handshake), kept as one expiry time that each wait sets with a plain
// store, instead of a timer armed and cancelled around every wait. One timer
// per io_context looks at the expiry times of that context's deadlines: it
// wakes at the earliest one set, but no sooner than kTick after it last
// looked, and only while any is set. So a limit holds to within kTick, and a
// connection that reads all day costs its thread a wake-up per kTick at most.
// Otherwise as Deadline: once the limit passes with the wait still on,
// `expire` runs (it cancels the wait, e.g. the socket's pending operations,
// which then end with operation_aborted), and Disarm says that the time ran
// out. Nothing is delivered once the deadline is gone.
//
// Threads: the executor's io_context, which one thread runs; `expire` runs
// there and must not end the life of any CoarseDeadline.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"

namespace brinmoor {

class DeadlineTicker;

class CoarseDeadline {
 public:
  // How late an expiry may be noticed.
  static constexpr Clock::duration kTick = std::chrono::milliseconds(250);

  // `executor` must be an io_context's.
  CoarseDeadline(const boost::asio::any_io_executor& executor, std::function<void()> expire);
  ~CoarseDeadline();
  CoarseDeadline(const CoarseDeadline&) = delete;
  CoarseDeadline& operator=(const CoarseDeadline&) = delete;

  // Starts the clock for the wait about to begin (a wait timed before is
  // timed no more).
  void Arm(Clock::duration limit) { ArmAt(Clock::now() + limit); }
  void ArmAt(Clock::time_point at);
  // The wait has ended; true when its time ran out first.
  bool Disarm() {
    at_ = Clock::time_point::max();
    return expired_;
  }

 private:
  friend class DeadlineTicker;
  DeadlineTicker& ticker_;
  Clock::time_point at_ = Clock::time_point::max();  // max: no wait timed
  bool expired_ = false;
  std::function<void()> expire_;
  CoarseDeadline* prev_ = nullptr;  // in the ticker's list
  CoarseDeadline* next_ = nullptr;
};

}  // namespace brinmoor
