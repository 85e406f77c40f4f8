// The heartbeat on simulated time: a comment after each whole interval of
// the model's silence, counted from the model's last word, never while the
// model speaks more often; and a comment whose write fails or throws leaves
// the exchange whole. The model is a scripted peer on loopback that sends
// each event when the test says; the exchange runs on an io thread of its
// own while the test moves the clock. No real second is spent waiting.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "exchange/event_stream.h"
#include "exchange/heartbeat.h"
#include "exchange_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace brinmoor::exchange {
namespace {

using namespace std::chrono_literals;
using fixture::BrowserWriter;
using fixture::ChatThread;
using fixture::ScriptedModel;
using fixture::TestService;
using fixture::WriteFault;
using test_support::LogCapture;
using test_support::WaitUntil;

constexpr auto kCap = 30s;  // only a hang reaches it
constexpr std::chrono::seconds kInterval{15};

std::string Content(std::string_view text) { return ContentEvent(text); }

// Waits until the exchange, whose records `logs` holds, waits on the model
// for the `n`th time: the silence counts from then.
bool AwaitsChunk(const LogCapture& logs, int n) {
  return WaitUntil([&] { return logs.Count("AI response #" + std::to_string(n) + "\n") == 1; }, kCap);
}

class HeartbeatComments : public ::testing::Test {
 protected:
  void SetUp() override { Clock::Simulate(); }
};

TEST_F(HeartbeatComments, ACommentAfterEachWholeIntervalOfTheModelsSilenceOnly) {
  struct Move {
    std::chrono::seconds advance{0};
    bool beat = false;  // then a comment is due: wait for it
    const char* say = nullptr;
  };
  const Move beat{kInterval, true};
  struct Case {
    const char* name;
    std::vector<Move> moves;
    std::vector<std::string> want;  // before the usage event and the end marker
  };
  const std::string comment(kHeartbeatComment);
  const Case cases[] = {
      {"silent before the first word, twice over", {beat, beat, {0s, false, "c1"}}, {comment, comment, Content("c1")}},
      {"silent in the middle", {{0s, false, "c1"}, beat, {0s, false, "c2"}}, {Content("c1"), comment, Content("c2")}},
      // 44 s without a comment: never 15 s since the model's last word.
      {"the model speaks more often than the interval",
       {{10s, false, "c1"}, {10s, false, "c2"}, {10s, false, "c3"}, {14s, false, "c4"}},
       {Content("c1"), Content("c2"), Content("c3"), Content("c4")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture logs;
    ScriptedModel model;
    TestService service(model.BaseURL());
    service.context.heartbeat_interval = kInterval;
    BrowserWriter writer;
    ChatRequest req = service.Request(writer, "hello");
    ChatThread chat(req);
    int said = 0;
    ASSERT_TRUE(AwaitsChunk(logs, 1));
    for (const Move& move : c.moves) {
      const std::size_t written = writer.Written().size();
      Clock::Advance(move.advance);
      if (move.beat) {
        ASSERT_TRUE(WaitUntil([&] { return writer.Written().size() == written + 1; }, kCap));
      }
      if (move.say) {
        model.Say(move.say);
        ASSERT_TRUE(AwaitsChunk(logs, ++said + 1));
      }
    }
    model.Finish();
    EXPECT_FALSE(chat.Wait());
    std::vector<std::string> want = c.want;
    want.push_back(UsageEvent({}));
    want.emplace_back(kDoneMarker);
    EXPECT_EQ(writer.Written(), want);
    EXPECT_EQ(service.AuditLines().size(), 1u);
  }
}

// A comment's write that fails means the browser has gone (one WRN, nothing
// more written), one that throws is dropped and the exchange relays the
// rest; either way the exchange reads the model to its end, ends and is
// counted complete, its entry closed.
TEST_F(HeartbeatComments, ACommentWhoseWriteFailsOrThrowsLeavesTheExchangeWhole) {
  const std::string comment(kHeartbeatComment);
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    const LogCapture logs;
    ScriptedModel model;
    TestService service(model.BaseURL());
    service.context.heartbeat_interval = kInterval;
    BrowserWriter writer(WriteFault{comment, throws});
    ChatRequest req = service.Request(writer, "hello");
    ChatThread chat(req);
    ASSERT_TRUE(AwaitsChunk(logs, 1));
    Clock::Advance(kInterval);
    ASSERT_TRUE(WaitUntil([&] { return writer.Attempts() == 1; }, kCap));
    model.Say("c1");
    model.Finish();
    EXPECT_FALSE(chat.Wait());
    EXPECT_EQ(writer.Written(),
              throws ? (std::vector<std::string>{Content("c1"), UsageEvent({}), std::string(kDoneMarker)})
                     : std::vector<std::string>{});
    EXPECT_EQ(logs.Count("The browser has gone (write tcp: broken pipe)"), throws ? 0 : 1);
    EXPECT_EQ(logs.Count("Failed to write"), 0);
    EXPECT_EQ(service.Figure(R"(brinmoor_exchanges_total{outcome="complete"})"), 1);
    EXPECT_EQ(service.Figure("brinmoor_open_exchanges"), 0);
    EXPECT_EQ(service.context.ledger->Open(), 0u);
    EXPECT_EQ(service.AuditLines().size(), 1u);
  }
}

}  // namespace
}  // namespace brinmoor::exchange
