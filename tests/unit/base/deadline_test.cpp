// The time limit of one wait, on simulated time.
#include "base/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "support/simulated_time.h"

namespace brinmoor {
namespace {

using namespace std::chrono_literals;

class DeadlineOnSimulatedTime : public ::testing::Test {
 protected:
  DeadlineOnSimulatedTime() { Clock::Simulate(); }

  void Advance(Clock::duration by) { EXPECT_TRUE(test_support::AdvanceAndRun(io_, by)); }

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
