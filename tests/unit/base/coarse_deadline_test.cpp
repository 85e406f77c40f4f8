// The time limits kept as expiry times and looked at by one timer per
// io_context, on simulated time.
#include "base/coarse_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/simulated_time.h"

namespace brinmoor {
namespace {

using namespace std::chrono_literals;
constexpr Clock::duration kTick = CoarseDeadline::kTick;

class CoarseDeadlineOnSimulatedTime : public ::testing::Test {
 protected:
  CoarseDeadlineOnSimulatedTime() { Clock::Simulate(); }

  void Advance(Clock::duration by) { EXPECT_TRUE(test_support::AdvanceAndRun(io_, by)); }

  boost::asio::io_context io_;
  int expired_[2] = {0, 0};
  CoarseDeadline first_{io_.get_executor(), [this] { ++expired_[0]; }};
  CoarseDeadline second_{io_.get_executor(), [this] { ++expired_[1]; }};
};

TEST_F(CoarseDeadlineOnSimulatedTime, ExpiresOnceWithinATickPastItsLimitOnly) {
  for (const Clock::duration limit : {Clock::duration(1s), Clock::duration(60s), Clock::duration(300s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    expired_[0] = 0;
    first_.Arm(limit);
    Advance(limit - 1ms);
    EXPECT_EQ(expired_[0], 0);
    Advance(1ms + kTick);
    EXPECT_EQ(expired_[0], 1);
    Advance(limit);
    EXPECT_EQ(expired_[0], 1);
    EXPECT_TRUE(first_.Disarm());
  }
}

TEST_F(CoarseDeadlineOnSimulatedTime, ArmingAgainTimesTheNewWaitOnly) {
  first_.Arm(60s);
  Advance(40s);
  first_.Arm(60s);
  Advance(40s);  // past the first limit, within the second
  EXPECT_EQ(expired_[0], 0);
  Advance(20s + kTick);
  EXPECT_EQ(expired_[0], 1);
  EXPECT_TRUE(first_.Disarm());
  first_.Arm(10s);  // a new wait starts with its time whole
  EXPECT_FALSE(first_.Disarm());
}

// The timer may be waiting for a later limit when a shorter one is set.
TEST_F(CoarseDeadlineOnSimulatedTime, EachDeadlineExpiresAtItsOwnTime) {
  first_.Arm(300s);
  Advance(1s);
  second_.Arm(60s);
  Advance(60s + kTick);
  EXPECT_EQ(expired_[0], 0);
  EXPECT_EQ(expired_[1], 1);
  Advance(240s);
  EXPECT_EQ(expired_[0], 1);
  EXPECT_EQ(expired_[1], 1);
}

TEST_F(CoarseDeadlineOnSimulatedTime, ADisarmedOrDestroyedDeadlineNeverExpires) {
  int gone_expired = 0;
  std::optional<CoarseDeadline> gone;
  gone.emplace(io_.get_executor(), [&gone_expired] { ++gone_expired; });
  gone->Arm(60s);
  first_.Arm(60s);
  Advance(30s);
  EXPECT_FALSE(first_.Disarm());
  gone.reset();
  Advance(60s);
  EXPECT_EQ(expired_[0], 0);
  EXPECT_EQ(gone_expired, 0);
}

// The timer's wait is no work of the loop: a loop run until its work is
// done returns while a time limit is left, and the limit still holds.
TEST_F(CoarseDeadlineOnSimulatedTime, ALoopRunsOutOfWorkWhileATimeLimitIsLeft) {
  boost::asio::post(io_, [this] { first_.Arm(60s); });
  io_.restart();
  io_.poll();
  EXPECT_TRUE(io_.stopped());
  Advance(60s + kTick);
  EXPECT_EQ(expired_[0], 1);
}

}  // namespace
}  // namespace brinmoor
