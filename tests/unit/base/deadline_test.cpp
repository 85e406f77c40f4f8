// The time limit of one wait, on simulated time.
#include "base/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace brinmoor {
namespace {

using namespace std::chrono_literals;

class DeadlineOnSimulatedTime : public ::testing::Test {
 protected:
  DeadlineOnSimulatedTime() { Clock::Simulate(); }

  // Moves time on by `by` and runs every handler due by then: a probe due
  // now fires with the timers due before it.
  void Advance(Clock::duration by) {
    Clock::Advance(by);
    io_.restart();
    Timer probe(io_, Clock::now());
    bool fired = false;
    probe.async_wait([&](boost::system::error_code) { fired = true; });
    while (!fired) io_.run_one();
    io_.poll();
  }

  boost::asio::io_context io_;
  int expired_ = 0;
  Deadline deadline_{io_.get_executor(), [this] { ++expired_; }};
};

TEST_F(DeadlineOnSimulatedTime, ExpiresOncePastItsLimitOnly) {
  deadline_.Arm(60s);
  Advance(59s);
  EXPECT_EQ(expired_, 0);
  Advance(1s);
  EXPECT_EQ(expired_, 1);
  Advance(60s);
  EXPECT_EQ(expired_, 1);
  EXPECT_TRUE(deadline_.Disarm());
}

TEST_F(DeadlineOnSimulatedTime, ArmingAgainTimesTheNewWaitOnly) {
  deadline_.Arm(60s);
  Advance(40s);
  deadline_.Arm(60s);
  Advance(40s);  // past the first limit, within the second
  EXPECT_EQ(expired_, 0);
  Advance(20s);
  EXPECT_EQ(expired_, 1);
  EXPECT_TRUE(deadline_.Disarm());
  deadline_.Arm(10s);  // a new wait starts with its time whole
  EXPECT_FALSE(deadline_.Disarm());
}

TEST_F(DeadlineOnSimulatedTime, ADisarmedWaitNeverExpires) {
  deadline_.Arm(60s);
  Advance(30s);
  EXPECT_FALSE(deadline_.Disarm());
  Advance(60s);
  EXPECT_EQ(expired_, 0);
}

}  // namespace
}  // namespace brinmoor
