// Chunks of the model's reply that arrive together go to the browser
// together: their events are written with more to follow and flushed once,
// before the exchange waits on the model again, in the order they came;
// and the flush comes before anything the exchange records or sends about
// how the reply ended.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/event_stream.h"
#include "exchange_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace brinmoor::exchange {
namespace {

using namespace std::chrono_literals;
using fixture::ChatThread;
using fixture::ScriptedModel;
using fixture::TestService;
using test_support::LogCapture;
using test_support::WaitUntil;

constexpr auto kCap = 30s;  // only a hang reaches it

// A writer that holds the blocks written with more to follow, as the chat's
// HTTP answer does, and keeps each send as the blocks it carried.
class BurstWriter final : public ResponseWriter {
 public:
  // Called at each send, before it is judged.
  std::function<void()> on_send;
  bool fail = false;  // every send fails

  void Refuse(const RefusedAnswer&) override {}
  asio::awaitable<Error> Write(std::string_view bytes) override {
    Error err;
    (void)TryWrite(bytes, false, err);
    co_return err;
  }
  asio::awaitable<void> Flush() override { co_return; }
  bool TryWrite(std::string_view bytes, bool more, Error& err) override {
    std::lock_guard lock(mu_);
    err = Error();
    if (!bytes.empty()) held_.emplace_back(bytes);
    if (more || held_.empty()) return true;
    if (on_send) on_send();
    ++attempts_;
    if (fail) {
      err = Error("write tcp: broken pipe");
    } else {
      sends_.push_back(held_);
    }
    held_.clear();
    return true;
  }

  std::vector<std::vector<std::string>> Sends() const {
    std::lock_guard lock(mu_);
    return sends_;
  }
  int Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> held_;
  std::vector<std::vector<std::string>> sends_;
  int attempts_ = 0;
};

using Sends = std::vector<std::vector<std::string>>;

std::string Content(std::string_view text) { return ContentEvent(text); }

// Waits until the exchange, whose records `logs` holds, waits on the model
// for the `n`th time.
bool AwaitsChunk(const LogCapture& logs, int n) {
  return WaitUntil([&] { return logs.Count("AI response #" + std::to_string(n) + "\n") == 1; }, kCap);
}

struct Exchange {
  ScriptedModel model;
  TestService service{model.BaseURL()};
  BurstWriter writer;
  ChatRequest req = service.Request(writer, "hello");
  Exchange() { service.context.heartbeat_interval = std::chrono::seconds(0); }
};

TEST(EventBurst, ChunksThatArriveTogetherGoOutInOneSendBeforeTheNextWait) {
  const LogCapture logs;
  Exchange x;
  ChatThread chat(x.req);
  ASSERT_TRUE(AwaitsChunk(logs, 1));
  x.model.SayTogether({ScriptedModel::ChunkData("c1"), ScriptedModel::ChunkData("c2"), ScriptedModel::ChunkData("c3")});
  ASSERT_TRUE(AwaitsChunk(logs, 4));
  EXPECT_EQ(x.writer.Sends(), (Sends{{Content("c1"), Content("c2"), Content("c3")}}));
  x.model.Say("c4");
  ASSERT_TRUE(AwaitsChunk(logs, 5));
  // A burst whose last chunk has no text goes out all the same.
  x.model.SayTogether({ScriptedModel::ChunkData("c5"), R"({"usageMetadata":{"promptTokenCount":1}})"});
  ASSERT_TRUE(AwaitsChunk(logs, 7));
  EXPECT_EQ(x.writer.Sends(), (Sends{{Content("c1"), Content("c2"), Content("c3")}, {Content("c4")}, {Content("c5")}}));
  x.model.Finish();
  EXPECT_FALSE(chat.Wait());
  const Sends sends = x.writer.Sends();
  ASSERT_EQ(sends.size(), 5u);
  EXPECT_EQ(sends[3], std::vector<std::string>{UsageEvent({1, 0, 0, 0})});
  EXPECT_EQ(sends[4], std::vector<std::string>{std::string(kDoneMarker)});
  EXPECT_EQ(x.service.Figure("brinmoor_events_relayed_total"), 5) << x.service.metrics.Expose();
  ASSERT_EQ(x.service.AuditLines().size(), 1u);
  EXPECT_NE(x.service.AuditLines()[0].find(R"("modelMsg":"c1c2c3c4c5")"), std::string::npos);
}

// An unreadable event behind a burst: the burst goes out first, then the
// failure's record, then the error event.
TEST(EventBurst, ABurstCutByAnUnreadableEventGoesOutBeforeTheFailure) {
  const LogCapture logs;
  Exchange x;
  std::vector<int> failures_at_send;
  x.writer.on_send = [&] { failures_at_send.push_back(logs.Count("Failed to get response")); };
  ChatThread chat(x.req);
  ASSERT_TRUE(AwaitsChunk(logs, 1));
  x.model.SayTogether({ScriptedModel::ChunkData("c1"), ScriptedModel::ChunkData("c2"), "{broken"});
  EXPECT_FALSE(chat.Wait());
  const Sends sends = x.writer.Sends();
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[0], (std::vector<std::string>{Content("c1"), Content("c2")}));
  EXPECT_EQ(sends[1], std::vector<std::string>{ErrorEvent(0, "the model's reply could not be read")});
  EXPECT_EQ(failures_at_send, (std::vector<int>{0, 1, 1, 1}));
}

// A burst whose send fails: the browser has gone, one WRN record, nothing
// more is sent; the reply is still read to its end and audited.
TEST(EventBurst, AFailedSendOfABurstIsTheBrowserGoneOnce) {
  const LogCapture logs;
  Exchange x;
  x.writer.fail = true;
  ChatThread chat(x.req);
  ASSERT_TRUE(AwaitsChunk(logs, 1));
  x.model.SayTogether({ScriptedModel::ChunkData("c1"), ScriptedModel::ChunkData("c2")});
  ASSERT_TRUE(AwaitsChunk(logs, 3));
  x.model.Say("c3");
  x.model.Finish();
  EXPECT_FALSE(chat.Wait());
  EXPECT_EQ(x.writer.Attempts(), 1);
  int gone = 0;
  for (const std::string& line : logs.Lines())
    gone += line.starts_with("WRN - [server/ai] The browser has gone (") ? 1 : 0;
  EXPECT_EQ(gone, 1);
  ASSERT_EQ(x.service.AuditLines().size(), 1u);
  EXPECT_NE(x.service.AuditLines()[0].find(R"("modelMsg":"c1c2c3")"), std::string::npos);
}

}  // namespace
}  // namespace brinmoor::exchange
