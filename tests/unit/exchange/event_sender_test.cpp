// The exchange's way to the browser: a write the writer takes at once is
// done without suspending; what it leaves is finished by SendRest; a write
// under way (the heartbeat's comment) is never interleaved; events held for
// a burst go out with TryFlush; a failed write is the browser gone, once.
#include "exchange/event_sender.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace brinmoor::exchange {
namespace {

namespace asio = boost::asio;
using test_support::LogCapture;

// Takes each write at once ("now:<bytes>", "+" when more follow), or begins
// it and finishes it in WriteRest after one turn of the loop ("begin:",
// "rest:"); every write fails when told to.
class StepWriter final : public ResponseWriter {
 public:
  explicit StepWriter(bool at_once) : at_once_(at_once) {}

  std::vector<std::string> ops;
  bool fail = false;
  bool throws = false;  // in TryWrite

  void Refuse(const RefusedAnswer&) override { ops.emplace_back("refused"); }
  asio::awaitable<Error> Write(std::string_view bytes) override {
    ops.push_back("W:" + std::string(bytes));
    co_return Result();
  }
  asio::awaitable<void> Flush() override {
    ops.emplace_back("F");
    co_return;
  }
  bool TryWrite(std::string_view bytes, bool more, Error& err) override {
    err = Error();
    if (throws) throw std::runtime_error("injected fault");
    if (!at_once_) {
      ops.push_back("begin:" + std::string(bytes));
      return false;
    }
    ops.push_back("now:" + std::string(bytes) + (more ? "+" : ""));
    err = Result();
    return true;
  }
  asio::awaitable<Error> WriteRest(std::string_view bytes) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ops.push_back("rest:" + std::string(bytes));
    co_return Result();
  }

 private:
  Error Result() const { return fail ? Error("write tcp: broken pipe") : Error(); }
  bool at_once_;
};

// Sends `bytes` as the exchange does: at once where it can.
asio::awaitable<void> SendAsTheExchangeDoes(EventSender& sender, std::string bytes) {
  if (!sender.TrySend(bytes)) co_await sender.SendRest(bytes);
}

TEST(EventSender, AWriteTakenAtOnceNeedsNoTurnOfTheLoop) {
  asio::io_context io;  // never run
  StepWriter writer(/*at_once=*/true);
  EventSender sender(writer, io.get_executor(), nullptr);
  EXPECT_TRUE(sender.TrySend("e1"));
  EXPECT_TRUE(sender.TrySend("e2"));
  EXPECT_FALSE(sender.Busy());
  EXPECT_EQ(writer.ops, (std::vector<std::string>{"now:e1", "now:e2"}));
}

TEST(EventSender, WhatTheWriterLeavesIsFinishedBySendRest) {
  asio::io_context io;
  StepWriter writer(/*at_once=*/false);
  EventSender sender(writer, io.get_executor(), nullptr);
  EXPECT_FALSE(sender.TrySend("e1"));
  EXPECT_TRUE(sender.Busy());  // the heartbeat keeps out meanwhile
  EXPECT_FALSE(sender.TryTake());
  asio::co_spawn(io, sender.SendRest("e1"), asio::detached);
  io.run();
  EXPECT_FALSE(sender.Busy());
  EXPECT_EQ(writer.ops, (std::vector<std::string>{"begin:e1", "rest:e1"}));
}

// An event sent while the heartbeat's comment is being written waits for
// the comment's end and then goes whole.
TEST(EventSender, AnEventWaitsForACommentUnderWay) {
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "taken at once" : "finished later");
    asio::io_context io;
    StepWriter writer(at_once);
    EventSender sender(writer, io.get_executor(), nullptr);
    ASSERT_TRUE(sender.TryTake());
    asio::co_spawn(io, sender.SendTaken(": keep-alive\n\n"), asio::detached);
    EXPECT_FALSE(sender.TrySend("e1"));
    EXPECT_TRUE(writer.ops.empty());  // nothing of the event begun
    asio::co_spawn(io, sender.SendRest("e1"), asio::detached);
    io.run();
    EXPECT_FALSE(sender.Busy());
    if (at_once) {
      EXPECT_EQ(writer.ops, (std::vector<std::string>{"now:: keep-alive\n\n", "now:e1"}));
    } else {
      EXPECT_EQ(writer.ops,
                (std::vector<std::string>{"begin:: keep-alive\n\n", "rest:: keep-alive\n\n", "begin:e1", "rest:e1"}));
    }
  }
}

// Events sent with more to follow are flushed by TryFlush, once; a sender
// with nothing held flushes nothing.
TEST(EventSender, HeldEventsAreFlushedOnce) {
  asio::io_context io;
  StepWriter writer(/*at_once=*/true);
  EventSender sender(writer, io.get_executor(), nullptr);
  EXPECT_TRUE(sender.TryFlush());
  EXPECT_TRUE(sender.TrySend("e1", /*more=*/true));
  EXPECT_TRUE(sender.TrySend("e2", /*more=*/true));
  EXPECT_TRUE(sender.TryFlush());
  EXPECT_TRUE(sender.TryFlush());
  EXPECT_EQ(writer.ops, (std::vector<std::string>{"now:e1+", "now:e2+", "now:"}));

  // A writer that sends each event whole holds nothing to flush.
  StepWriter whole(/*at_once=*/false);
  EventSender direct(whole, io.get_executor(), nullptr);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (!direct.TrySend("e1", /*more=*/true)) co_await direct.SendRest("e1");
        EXPECT_TRUE(direct.TryFlush());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(whole.ops, (std::vector<std::string>{"begin:e1", "rest:e1"}));
}

// However the write fails (at once or later), the browser is gone: one WRN,
// nothing more is written.
TEST(EventSender, AFailedWriteIsTheBrowserGoneOnce) {
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "at once" : "later");
    LogCapture logs;
    asio::io_context io;
    StepWriter writer(at_once);
    writer.fail = true;
    EventSender sender(writer, io.get_executor(), nullptr);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await SendAsTheExchangeDoes(sender, "e1");
          co_await SendAsTheExchangeDoes(sender, "e2");
          co_await sender.Send("end");
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(sender.BrowserGone());
    EXPECT_FALSE(sender.Busy());
    const std::vector<std::string> want =
        at_once ? std::vector<std::string>{"now:e1"} : std::vector<std::string>{"begin:e1", "rest:e1"};
    EXPECT_EQ(writer.ops, want);
    EXPECT_EQ(logs.Lines(),
              (std::vector<std::string>{"WRN - [server/ai] The browser has gone (write tcp: broken pipe): "
                                        "the model's reply is read to its end, and no more written"}));
  }
}

// A writer that throws leaves the sender free for the exchange's end.
TEST(EventSender, AThrowingWriterGivesTheSenderBack) {
  asio::io_context io;
  StepWriter writer(/*at_once=*/true);
  writer.throws = true;
  EventSender sender(writer, io.get_executor(), nullptr);
  EXPECT_THROW(sender.TrySend("e1"), std::runtime_error);
  EXPECT_FALSE(sender.Busy());
  EXPECT_FALSE(sender.BrowserGone());
}

}  // namespace
}  // namespace brinmoor::exchange
