// Test support: an io_context driven by the test's own thread on simulated
// time (brinmoor::Clock::Simulate), so that a test knows which of the
// timers on it are due whenever it looks, and moves past a time limit
// without waiting for it.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "support/wait.h"

namespace test_support {

// Runs every handler of `io` that is ready now, without waiting for more.
inline void RunReady(boost::asio::io_context& io) {
  io.restart();
  while (io.poll() != 0) {}
}

// Moves simulated time on by `by`, then runs `io` until every timer on it
// that is due by then has fired and its handlers have run (a probe due now
// fires with them); false when that does not happen within 10 s.
inline bool AdvanceAndRun(boost::asio::io_context& io, brinmoor::Clock::duration by) {
  brinmoor::Clock::Advance(by);
  brinmoor::Timer probe(io, brinmoor::Clock::now());
  bool fired = false;
  probe.async_wait([&](boost::system::error_code) { fired = true; });
  const bool due = WaitUntil(
      [&] {
        RunReady(io);
        return fired;
      },
      std::chrono::seconds(10));
  RunReady(io);
  return due;
}

}  // namespace test_support
