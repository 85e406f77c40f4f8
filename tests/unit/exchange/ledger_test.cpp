// The ledger: one Begin -> End per exchange. However an entry goes, its
// places in the limits, its registry entry and the open-exchanges gauge come
// back together and its outcome is counted once; a refused chat takes
// nothing and is answered and counted as refused.
#include "exchange/ledger.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "exchange_fixture.h"
#include "support/log_capture.h"

namespace brinmoor::exchange {
namespace {

using fixture::Figure;
using fixture::Total;

TEST(Ledger, EveryWayAnEntryGoesGivesEverythingBackAndCountsOnce) {
  struct Case {
    const char* name;
    std::function<void(Ledger::Entry&)> go;  // then the entry is destroyed
    std::string counted;                     // the one outcome's series
  };
  const Case cases[] = {
      {"ended complete",
       [](Ledger::Entry& e) {
         e.End({Outcome::kComplete, 0, 200});
       },
       R"(brinmoor_exchanges_total{outcome="complete"})"},
      {"ended with the model's error",
       [](Ledger::Entry& e) {
         e.End({Outcome::kModelError, 503, 503});
       },
       R"(brinmoor_exchanges_total{outcome="model_error",status="503"})"},
      {"ended twice",
       [](Ledger::Entry& e) {
         // The first End decides: the series expected below is blocked, and the total of 1 shows
         // that the second call added nothing.
         e.End({Outcome::kBlocked, 0, 200});
         e.End({Outcome::kComplete, 0, 200});
       },
       R"(brinmoor_exchanges_total{outcome="blocked"})"},
      {"never ended", [](Ledger::Entry&) {}, R"(brinmoor_exchanges_total{outcome="failed"})"},
      {"moved, then the new one dropped", [](Ledger::Entry& e) { Ledger::Entry(std::move(e)); },
       R"(brinmoor_exchanges_total{outcome="failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io(1);
    // Fresh for each case, so the totals below belong to this one entry.
    metrics::Metrics metrics;
    // With a single place, the Begin at the end of the case succeeds only if the entry gave its
    // place back.
    Ledger ledger({.max_exchanges = 1, .client_exchanges = 1}, &metrics);
    {
      Ledger::Admission admission = ledger.Begin("192.0.2.1", io.get_executor());
      ASSERT_TRUE(admission.entry);
      EXPECT_EQ(Figure(metrics, "brinmoor_open_exchanges"), 1);
      EXPECT_EQ(ledger.Open(), 1u);
      EXPECT_EQ(ledger.limits().Open(), 1u);
      // The admission still owns the entry here and destroys it at the end of this block. In the
      // moved case the temporary has already counted failed by then, so the emptied original must
      // count nothing more.
      c.go(*admission.entry);
    }
    EXPECT_EQ(Figure(metrics, "brinmoor_open_exchanges"), 0);
    EXPECT_EQ(ledger.Open(), 0u);
    EXPECT_EQ(ledger.limits().Open(), 0u);
    EXPECT_EQ(Total(metrics, "brinmoor_exchanges_total"), 1);
    EXPECT_EQ(Figure(metrics, c.counted), 1);
    // Begun only after the figures are checked: it raises the open gauge again, and as it is never
    // ended it counts a failed outcome when destroyed.
    Ledger::Admission again = ledger.Begin("192.0.2.1", io.get_executor());
    EXPECT_TRUE(again.entry) << "a place is still taken";
  }
}

TEST(Ledger, ARefusedChatTakesNothing) {
  const test_support::LogCapture logs;
  boost::asio::io_context io(1);
  metrics::Metrics metrics;
  Ledger ledger({.max_exchanges = 1}, &metrics);
  // Declared after the ledger and the metrics so that it is destroyed before them: left without an
  // End, it still reports to both as it goes.
  Ledger::Admission first = ledger.Begin("192.0.2.1", io.get_executor());
  ASSERT_TRUE(first.entry);
  // A different client address, so the refusal comes from the one place in the process being taken
  // and not from anything this client holds.
  const Ledger::Admission refused = ledger.Begin("192.0.2.2", io.get_executor());
  EXPECT_FALSE(refused.entry);
  EXPECT_EQ(refused.refused.status, 503);
  EXPECT_EQ(refused.refused.body, R"({"error":"service busy"})");
  EXPECT_EQ(refused.refused.retry_after_seconds, 5);
  EXPECT_EQ(Figure(metrics, R"(brinmoor_chat_refusals_total{limit="busy"})"), 1);
  // This 1 is the first entry's alone; the refused chat would have made it 2.
  EXPECT_EQ(Figure(metrics, "brinmoor_open_exchanges"), 1);
  EXPECT_EQ(ledger.Open(), 1u);
  EXPECT_EQ(ledger.limits().Open(), 1u);
  // Still 0 because the first exchange is open and a refusal counts only in its own metric, not as
  // an exchange outcome.
  EXPECT_EQ(Total(metrics, "brinmoor_exchanges_total"), 0);
}

// What the entry saw goes to the metrics at its end: the content events,
// the time to the first, the model's status and the duration.
TEST(Ledger, TheEntrysFiguresReachTheMetricsAtItsEnd) {
  boost::asio::io_context io(1);
  metrics::Metrics metrics;
  Ledger ledger({}, &metrics);
  Ledger::Admission admission = ledger.Begin("192.0.2.1", io.get_executor());
  ASSERT_TRUE(admission.entry);
  for (int i = 0; i < 3; ++i) admission.entry->EventRelayed();
  // The entry keeps its own tally until End. Reading 0 and not -1 also shows that the series is
  // exposed before anything is added to it.
  EXPECT_EQ(Figure(metrics, "brinmoor_events_relayed_total"), 0);  // not per event
  admission.entry->End({Outcome::kComplete, 0, 200});
  EXPECT_EQ(Figure(metrics, "brinmoor_events_relayed_total"), 3);
  // Three events were relayed but only the first is timed, so the histogram holds one observation.
  EXPECT_EQ(Figure(metrics, "brinmoor_first_event_seconds_count"), 1);
  EXPECT_EQ(Figure(metrics, "brinmoor_exchange_duration_seconds_count"), 1);
  // The status label comes from the last value given to End, the 200.
  EXPECT_EQ(Figure(metrics, R"(brinmoor_model_answers_total{status="200"})"), 1);
}

TEST(Ledger, AfterStopAllAnExchangeIsStoppedAsItOpens) {
  boost::asio::io_context io(1);
  Ledger ledger({});
  Ledger::Admission open = ledger.Begin("192.0.2.1", io.get_executor());
  ASSERT_TRUE(open.entry);
  ledger.StopAll();
  // Runs whatever the stop has queued on the entry's executor before its reason is read.
  io.run();
  EXPECT_EQ(open.entry->control().stop_reason(), StopReason::kShutdown);
  Ledger::Admission late = ledger.Begin("192.0.2.1", io.get_executor());
  ASSERT_TRUE(late.entry);
  // Read without running io again, so the stop must already be in place when Begin returns. The
  // late chat is still admitted with an entry, not refused.
  EXPECT_EQ(late.entry->control().stop_reason(), StopReason::kShutdown);
  open.entry->End({Outcome::kStoppedAtShutdown});
  late.entry->End({Outcome::kStoppedAtShutdown});
  // The deadline is now, which leaves no time to wait: it holds only if the ledger is already
  // idle. Both entries still exist here, so it is End that closes them, not their destruction.
  EXPECT_TRUE(ledger.WaitIdle(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace brinmoor::exchange
