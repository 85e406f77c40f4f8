// Clock: the time every limit of the service waits on (request heads and
// bodies, a silent model, the heartbeat, the per-client rate). It is the
// steady clock; a test may switch the process to simulated time, which
// stands still until the test moves it, so that a test of a limit spends no
// real time waiting for it to pass. Timer is an Asio timer on this clock.
//
// Threads: now() from any thread. Simulate and Advance are for tests, from
// any thread; timers on the io threads see a move within a millisecond.
#pragma once

#include <atomic>
#include <chrono>

#include <boost/asio/basic_waitable_timer.hpp>

namespace brinmoor {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    if (simulated_.load(std::memory_order_relaxed)) return time_point(duration(simulated_now_.load()));
    return time_point(std::chrono::steady_clock::now().time_since_epoch());
  }

  // Tests: from now on the time is simulated, starting where the real one
  // stands; it moves only by Advance. For good: real time never returns.
  static void Simulate() noexcept;
  // Tests: moves simulated time forward by `by`; requires Simulate.
  static void Advance(duration by) noexcept { simulated_now_.fetch_add(by.count()); }
  static bool Simulated() noexcept { return simulated_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<bool> simulated_{false};
  static inline std::atomic<rep> simulated_now_{0};
};

// How long an io thread sleeps for a timer: the time left by the clock,
// but under simulated time at most a millisecond, so that a test's Advance
// is seen without waking the thread.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d) {
    if (Clock::Simulated()) return std::min<Clock::duration>(d, std::chrono::milliseconds(1));
    return d;
  }
  static Clock::duration to_wait_duration(const Clock::time_point& t) { return to_wait_duration(t - Clock::now()); }
};

using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

inline void Clock::Simulate() noexcept {
  simulated_now_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  simulated_.store(true);
}

}  // namespace brinmoor
