// The model's tries on simulated time, against the stand-in model: each
// wait is the backoff (jitter fixed) or the wait the answer asks for, and
// passes only as the clock moves; the heartbeat keeps the browser's stream
// alive meanwhile; the service's orderly stop and the exchange's stop end a
// wait at once. No real second is spent waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "exchange/event_stream.h"
#include "exchange/heartbeat.h"
#include "exchange_fixture.h"
#include "support/log_capture.h"
#include "support/mock_gemini.h"
#include "support/wait.h"

namespace brinmoor::exchange {
namespace {

using namespace std::chrono_literals;
using fixture::BrowserWriter;
using fixture::ChatThread;
using fixture::TestService;
using test_support::LogCapture;
using test_support::MockGemini;
using test_support::WaitUntil;

constexpr auto kCap = 30s;  // only a hang reaches it

class ModelTriesOnSimulatedTime : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::Simulate();
    ASSERT_TRUE(mock_.ok());
    Configure(service_);
  }
  static void Configure(TestService& service) {
    service.context.model_retries = 2;
    service.context.model_retry_budget = 3600s;
    service.context.heartbeat_interval = 1s;
    service.context.jitter = [] { return 0.5; };
  }
  // The requests the model received for the chat `text`.
  std::size_t Requests(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : mock_.Recorded()) {
      const auto& contents = r.at("body").at("contents").as_array();
      if (contents.back().at("parts").at(0).at("text").as_string() == text) ++n;
    }
    return n;
  }

  MockGemini mock_{{"--quiet"}};
  TestService service_{mock_.BaseURL()};
};

TEST_F(ModelTriesOnSimulatedTime, EachWaitPassesWithTheClockAndTheHeartbeatGoesOn) {
  const LogCapture logs;
  const std::string text = "hi\n#mock chunks=1 delay=0 tries=503,503,200";
  BrowserWriter writer;
  ChatRequest req = service_.Request(writer, text);
  ChatThread chat(req);
  // The backoff with jitter 0.5: 0.5 s then 1 s, each stretched by half.
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("trying it again in 0.75s (retry 1 of 2)") == 1; }, kCap));
  EXPECT_EQ(Requests(text), 1u);
  Clock::Advance(750ms);
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("trying it again in 1.50s (retry 2 of 2)") == 1; }, kCap));
  EXPECT_EQ(Requests(text), 2u);
  // A whole interval of silence since the exchange began waiting: a comment.
  Clock::Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return writer.Written().size() == 1; }, kCap));
  EXPECT_EQ(Requests(text), 2u);
  Clock::Advance(500ms);
  EXPECT_FALSE(chat.Wait());
  EXPECT_EQ(Requests(text), 3u);
  const std::vector<std::string> written = writer.Written();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0], kHeartbeatComment);
  EXPECT_EQ(written[1], ContentEvent("c1p1 "));
  EXPECT_EQ(written[3], kDoneMarker);
  EXPECT_EQ(service_.Figure(R"(brinmoor_model_retries_total{agent="tutor",model="gemini-test",status="503"})"), 2);
  EXPECT_EQ(service_.Figure(R"(brinmoor_agent_exchanges_total{agent="tutor",outcome="complete"})"), 1);
}

TEST_F(ModelTriesOnSimulatedTime, AStopEndsTheWaitAtOnceWithTheFailureItHad) {
  const struct {
    const char* name;
    void (*stop)(Ledger& ledger);
    const char* record;  // of the end
  } cases[] = {
      {"the service begins an orderly stop", [](Ledger& l) { l.ServiceStopping(); },
       "Failed to get response: model API answered status 503: UNAVAILABLE: "},
      {"the grace time is over", [](Ledger& l) { l.StopAll(); },
       "Stopped reading the model: the service is stopping and the grace time is over"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stand-in counts the tries of each directive: one of its own per case.
    const std::string directive = "chunks=1 delay=0 tries=503,200 retryafter=3000 message=case" + std::to_string(++n);
    // A stop is for good: a service of its own for each case.
    TestService service(mock_.BaseURL());
    Configure(service);
    const LogCapture logs;
    const std::string text = std::string(c.name) + "\n#mock " + directive;
    BrowserWriter writer;
    ChatRequest req = service.Request(writer, text);
    ChatThread chat(req);
    ASSERT_TRUE(WaitUntil([&] { return logs.Count("trying it again in 3000.00s (retry 1 of 2)") == 1; }, kCap));
    c.stop(*service.context.ledger);
    EXPECT_FALSE(chat.Wait());
    EXPECT_EQ(logs.Count(c.record), 1) << c.record;
    EXPECT_EQ(Requests(text), 1u);
    const std::vector<std::string> written = writer.Written();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), kDoneMarker);
    EXPECT_EQ(service.context.ledger->Open(), 0u);
  }
}

}  // namespace
}  // namespace brinmoor::exchange
