#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace brinmoor {
namespace {

using namespace std::chrono_literals;

// Simulated time is for good in a process: this binary's other tests do not
// wait on the clock.
TEST(Clock, SimulatedTimeMovesOnlyWhenAdvancedAndFiresTimers) {
  Clock::Simulate();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(2ms);  // real time passing must not show
  EXPECT_EQ(Clock::now(), start);

  boost::asio::io_context io;
  Timer early(io, start + 10s);
  Timer late(io, start + 60s);
  int fired = 0;
  bool late_fired = false;
  early.async_wait([&](boost::system::error_code ec) { fired += !ec; });
  late.async_wait([&](boost::system::error_code ec) { late_fired = !ec; });

  Clock::Advance(10s);
  EXPECT_EQ(Clock::now(), start + 10s);
  while (fired == 0) io.run_one();  // the timer of 10 s fires, in far less real time
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(late_fired);
  EXPECT_EQ(io.poll(), 0u);  // the one of 60 s is still waiting
}

}  // namespace
}  // namespace brinmoor
