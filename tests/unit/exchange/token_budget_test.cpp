// The token budget of a client: tokens counted over a rolling day in
// quarter-hour slots, and the limits refusing a client past its budget
// until enough of the day has passed, on a clock the test gives.
#include <gtest/gtest.h>

#include <chrono>

#include "exchange/limits.h"
#include "metrics/metrics.h"

namespace brinmoor::exchange {
namespace {

using namespace std::chrono_literals;
using Clock = brinmoor::Clock;
// The start of a quarter hour.
const Clock::time_point t0 = Clock::time_point() + 240h;

TEST(TokenBudget, CountsADayAfterEachQuarterHour) {
  TokenBudget budget;
  budget.Add(30, t0);
  budget.Add(20, t0 + 14min);  // the same slot
  budget.Add(50, t0 + 2h);
  EXPECT_EQ(budget.Spent(t0 + 2h), 100u);
  // The first slot ends at t0 + 15 min and counts for a day after that.
  EXPECT_EQ(budget.Spent(t0 + 24h + 15min - 1ms), 100u);
  EXPECT_EQ(budget.Spent(t0 + 24h + 15min), 50u);
  EXPECT_EQ(budget.Spent(t0 + 26h + 15min), 0u);
}

TEST(TokenBudget, SaysHowLongUntilItIsBelowABudget) {
  TokenBudget budget;
  budget.Add(60, t0);
  budget.Add(60, t0 + 1h);
  EXPECT_EQ(budget.UntilBelow(200, t0 + 1h), Clock::duration::zero());
  // Below 100 once the first slot stops counting; below 50 only once both have.
  EXPECT_EQ(budget.UntilBelow(100, t0 + 1h), 24h + 15min - 1h);
  EXPECT_EQ(budget.UntilBelow(50, t0 + 1h), 24h + 15min);
  EXPECT_EQ(budget.UntilBelow(100, t0 + 24h + 15min), Clock::duration::zero());
}

TEST(ChatLimits, AClientPastItsBudgetIsRefusedUntilTheDayHasPassed) {
  metrics::Metrics counts;
  ChatLimits limits({.client_tokens_per_day = 100}, &counts);
  auto spend = [&](const char* address, std::uint64_t tokens, Clock::time_point at) {
    ChatLimits::Admission a = limits.Admit(address, at);
    ASSERT_TRUE(a.admitted) << address;
    a.ticket.Spend(tokens, at);
  };
  spend("192.0.2.1", 60, t0);
  spend("192.0.2.1", 39, t0 + 1h);  // 99: still under
  spend("192.0.2.1", 1, t0 + 2h);   // 100: the budget
  ChatLimits::Admission refused = limits.Admit("192.0.2.1", t0 + 3h);
  ASSERT_FALSE(refused.admitted);
  EXPECT_EQ(refused.refused.status, 429);
  EXPECT_EQ(refused.refused.body, R"({"error":"token budget exhausted"})");
  // Below 100 once the first slot's 60 stop counting.
  EXPECT_EQ(refused.refused.retry_after_seconds, (24h + 15min - 3h) / 1s);
  EXPECT_NE(counts.Expose().find("brinmoor_chat_refusals_total{limit=\"client_tokens\"} 1"), std::string::npos);
  // Another address, and the same client's other spelling, as counted.
  EXPECT_TRUE(limits.Admit("192.0.2.2", t0 + 3h).admitted);
  EXPECT_FALSE(limits.Admit("::ffff:192.0.2.1", t0 + 3h).admitted);
  EXPECT_TRUE(limits.Admit("192.0.2.1", t0 + 24h + 15min).admitted);
}

TEST(ChatLimits, SpendingByKeyCountsForAdmissionsMadeElsewhere) {
  ChatLimits limits({.client_tokens_per_day = 10});
  // Admitted with the process's limits only: the ticket counts nothing.
  ChatLimits::Admission a = limits.Admit("2001:db8::1", t0, Counted::kProcessOnly);
  ASSERT_TRUE(a.admitted);
  a.ticket.Spend(50, t0);
  EXPECT_TRUE(limits.Admit("2001:db8::1", t0).admitted);
  limits.Spend(ClientKey("2001:db8::1"), 10, t0);
  EXPECT_FALSE(limits.Admit("2001:db8::2", t0).admitted);  // the same /64
}

TEST(ChatLimits, AClientWithTokensCountedStaysInAFullTable) {
  ChatLimits limits({.max_clients = 1, .client_tokens_per_day = 10});
  {
    ChatLimits::Admission a = limits.Admit("192.0.2.1", t0);
    ASSERT_TRUE(a.admitted);
    a.ticket.Spend(10, t0);
  }
  // Forgetting the first client would give it a fresh day: the table is full.
  ChatLimits::Admission other = limits.Admit("192.0.2.2", t0);
  EXPECT_FALSE(other.admitted);
  EXPECT_EQ(other.refused.status, 503);
  EXPECT_FALSE(limits.Admit("192.0.2.1", t0).admitted);
  EXPECT_TRUE(limits.Admit("192.0.2.2", t0 + 24h + 15min).admitted);
}

}  // namespace
}  // namespace brinmoor::exchange
