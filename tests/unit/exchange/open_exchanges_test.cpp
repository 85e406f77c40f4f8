// The registry of open exchanges: counting, waiting for none, and stopping
// every exchange on its own thread, also one that begins after the stop.
#include "exchange/open_exchanges.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace brinmoor::exchange {
namespace {

using Clock = std::chrono::steady_clock;

TEST(OpenExchanges, CountsAndWaitsForNoneOpen) {
  boost::asio::io_context io(1);
  OpenExchanges open;
  EXPECT_TRUE(open.WaitIdle(Clock::now()));
  auto a = open.Add(io.get_executor());
  auto b = open.Add(io.get_executor());
  EXPECT_EQ(open.Open(), 2u);
  open.Remove(*a);
  open.Remove(*a);  // once only
  EXPECT_EQ(open.Open(), 1u);
  EXPECT_FALSE(open.WaitIdle(Clock::now() + std::chrono::milliseconds(1)));
  std::thread ender([&] { open.Remove(*b); });
  EXPECT_TRUE(open.WaitIdle(Clock::now() + std::chrono::seconds(60)));
  ender.join();
  EXPECT_EQ(open.Open(), 0u);
}

TEST(OpenExchanges, StopAllStopsEachOnItsExecutorAndThoseThatBeginLater) {
  boost::asio::io_context io(1);
  OpenExchanges open;
  auto running = open.Add(io.get_executor());
  auto ended = open.Add(io.get_executor());
  int hooks = 0;
  running->SetStopHook([&] { ++hooks; });
  ended->SetStopHook([&] { ADD_FAILURE() << "an ended exchange was stopped"; });
  open.Remove(*ended);

  open.StopAll();
  EXPECT_EQ(running->stop_reason(), StopReason::kNone);  // not on the caller's thread
  io.run();
  EXPECT_EQ(running->stop_reason(), StopReason::kShutdown);
  EXPECT_EQ(hooks, 1);
  // The first reason stays; the hook runs once.
  running->RequestStop(StopReason::kBrowserGone);
  EXPECT_EQ(running->stop_reason(), StopReason::kShutdown);
  EXPECT_EQ(hooks, 1);

  auto late = open.Add(io.get_executor());
  EXPECT_EQ(late->stop_reason(), StopReason::kShutdown);
  open.Remove(*running);
  open.Remove(*late);
  EXPECT_EQ(open.Open(), 0u);
}

}  // namespace
}  // namespace brinmoor::exchange
