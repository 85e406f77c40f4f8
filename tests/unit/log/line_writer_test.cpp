#include "log/line_writer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using namespace brinmoor::log;

using CaptureSink = test_support::RecordSink;

class LineWriterRecords : public ::testing::Test {
 protected:
  LineWriterRecords() : logger(&sink) { logger.MinLevel = DBG; }
  CaptureSink sink;
  Logger logger;
};

TEST_F(LineWriterRecords, OneRecordPerLineFeedAndPartialLinesWait) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> records;
  } cases[] = {
      {{"a\nb\nc"}, {"a", "b"}},               // c waits, and is dropped at the end
      {{"a\nb\nc", "d\n"}, {"a", "b", "cd"}},  // ... until a line feed comes
      {{"\n"}, {""}},                          // a lone line feed
      {{"x\r\n"}, {"x\r"}},                    // a carriage return is an ordinary byte
      {{"one", "", " two", "\n\n"}, {"one two", ""}},
      {{"a line\nwith a\n\nhole\n"}, {"a line", "with a", "", "hole"}},
      {{"GET /%s%d%v%%25 t=1\n"}, {"GET /%s%d%v%%25 t=1"}},  // a line is never a template
  };
  for (const auto& c : cases) {
    CaptureSink local;
    Logger l(&local);
    {
      auto w = LogWriter(l.Tag("http"), INF);
      for (const auto& bytes : c.writes) EXPECT_FALSE(w->Write(bytes)) << bytes;
    }  // the reader has logged everything it took before it ends
    EXPECT_EQ(local.Texts(), c.records) << c.writes[0];
  }
}

TEST_F(LineWriterRecords, WritesUnderTheTagAtTheLevel) {
  logger.TagColor = {{"http", "\x1b[01;32m"}};
  {
    auto w = LogWriter(logger.Tag("http"), INF);
    ASSERT_FALSE(w->Write("GET / 200\n"));
  }
  auto records = sink.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "INF");
  EXPECT_EQ(records[0].tag, "http");
  EXPECT_EQ(records[0].tag_color, "\x1b[01;32m");
  EXPECT_EQ(records[0].text, "GET / 200");

  // Below the minimum level nothing is written.
  CaptureSink quiet;
  Logger l(&quiet);
  l.MinLevel = WRN;
  {
    auto w = LogWriter(l.Tag("http"), INF);
    ASSERT_FALSE(w->Write("dropped\n"));
  }
  EXPECT_TRUE(quiet.Texts().empty());
}

TEST_F(LineWriterRecords, ClosingReportsEndOfStreamUnderLog) {
  auto w = LogWriter(logger.Tag("http"), INF);
  ASSERT_FALSE(w->Write("kept\nunfinished"));
  logger.TagColor = {{"lo", "\x1b[01;36m"}};  // the "log" tag is made at the failure
  w->Close();
  const brinmoor::Error later = w->Write("late\n");
  ASSERT_TRUE(later);
  EXPECT_EQ(later.message(), "io: read/write on closed pipe");
  w.reset();
  auto records = sink.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "kept");
  EXPECT_EQ(records[1].level, "ERR");
  EXPECT_EQ(records[1].tag, "log");
  EXPECT_EQ(records[1].tag_color, "\x1b[01;36m");
  EXPECT_EQ(records[1].text, "LogWriter read error: EOF");

  CaptureSink other;
  Logger l(&other);
  {
    auto w2 = LogWriter(l.Tag("http"), INF);
    w2->CloseWithError(brinmoor::Error("pipe gone"));
  }
  ASSERT_EQ(other.Texts(), std::vector<std::string>{"LogWriter read error: pipe gone"});
}

TEST_F(LineWriterRecords, ConcurrentWritesNeverMix) {
  constexpr int kThreads = 8, kWrites = 200;
  {
    auto w = LogWriter(logger.Tag("http"), INF);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string filler(40 + t, static_cast<char>('a' + t));
        for (int k = 0; k < kWrites; ++k) {
          // Two lines per write: they must come out next to each other.
          const std::string id = std::to_string(t) + "-" + std::to_string(k);
          ASSERT_FALSE(w->Write(id + " " + filler + "\n" + id + " end\n"));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const auto texts = sink.Texts();
  ASSERT_EQ(texts.size(), static_cast<size_t>(kThreads * kWrites * 2));
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i < texts.size(); i += 2) {
    const std::string& first = texts[i];
    const int t = std::stoi(first.substr(0, first.find('-')));
    const std::string id = std::to_string(t) + "-" + std::to_string(next[static_cast<size_t>(t)]++);
    EXPECT_EQ(first, id + " " + std::string(40 + t, static_cast<char>('a' + t)));
    EXPECT_EQ(texts[i + 1], id + " end");
  }
}

// Holds every write until Release, as a full pipe on standard output does.
class BlockingSink final : public brinmoor::Sink {
 public:
  brinmoor::Error Write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    texts_.emplace_back(bytes);
    return {};
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return texts_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
  std::vector<std::string> texts_;
};

TEST(LineWriterBlocking, AnOutputThatBlocksHoldsUpEveryWriter) {
  BlockingSink sink;
  Logger l(&sink);
  auto w = LogWriter(l.Tag("http"), INF);
  std::atomic<bool> second_done{false}, partial_done{false};
  std::thread first([&] { ASSERT_FALSE(w->Write("first\n")); });
  sink.WaitEntered(1);  // the first writer's record is stuck in the output
  std::thread second([&] {
    ASSERT_FALSE(w->Write("second\n"));
    second_done = true;
  });
  std::thread partial([&] {  // even bytes that make no record wait their turn
    ASSERT_FALSE(w->Write("no line feed"));
    partial_done = true;
  });
  // Time for the others to get past the writer if it let them: a slow
  // machine can hide a fault here, never invent one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_done);
  EXPECT_FALSE(partial_done);
  EXPECT_EQ(sink.Count(), 0u);
  sink.Release();
  first.join();
  second.join();
  partial.join();
  EXPECT_EQ(sink.Count(), 2u);
}

TEST_F(LineWriterRecords, ARecordIsOutWhenTheWriteThatEndsItReturns) {
  auto w = LogWriter(logger.Tag("http"), INF);
  ASSERT_FALSE(w->Write("GET / 200"));
  EXPECT_TRUE(sink.Texts().empty());  // no line feed yet: the bytes wait
  ASSERT_FALSE(w->Write(" t=1ms\nnext"));
  EXPECT_EQ(sink.Texts(), std::vector<std::string>{"GET / 200 t=1ms"});
  w->Close();
  EXPECT_EQ(sink.Texts(), (std::vector<std::string>{"GET / 200 t=1ms", "LogWriter read error: EOF"}));
  w->Close();  // once only
  EXPECT_EQ(sink.Texts().size(), 2u);
}

}  // namespace
