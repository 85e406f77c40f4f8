// The reply stream's stall timeout against a scripted model on loopback: a
// silence longer than the timeout fails the reply, a slow but live stream
// does not, and neither does a reader that holds the reply back longer than
// the timeout.
#include "gemini/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_server.h"

namespace brinmoor::gemini {
namespace {

using namespace std::chrono_literals;

constexpr long kStallSeconds = 1;

// The model API of these tests: a 1 s stall timeout, at `url`.
std::shared_ptr<const ModelApi> TestApi(const std::string& url) {
  auto http = net::Client::New({});
  EXPECT_TRUE(http.ok());
  ModelApiOptions o;
  o.BaseURL = url;
  o.ApiKey = "key";
  o.StallTimeout = std::chrono::seconds(kStallSeconds);
  auto api = ModelApi::New(*http, o);
  EXPECT_TRUE(api.ok());
  return api.ok() ? *api : nullptr;
}

// One step of the model's reply: wait, then send `bytes`.
struct Step {
  std::chrono::milliseconds wait;
  std::string bytes;
};

// Serves a model on 127.0.0.1 that reads the request and plays `steps`; it
// stops early once the client has gone.
std::function<void(test_support::Peer&, int)> Play(const std::vector<Step>& steps) {
  return [&steps](test_support::Peer& peer, int) {
    if (peer.ReadRequest().empty()) return;
    for (const Step& step : steps) {
      if (!peer.Quiet(step.wait)) break;  // the client left
      peer.Send(step.bytes);
    }
  };
}

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

std::string Event(int i) {
  return "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"e" + std::to_string(i) + "\"}]}}]}\n\n";
}

// What the reader got: each chunk's text, then "end" or "error: <text>".
// The reply is read on `io`, which this call runs; the reader waits
// `wait_after_first` after the first chunk before reading on.
std::vector<std::string> ReadAll(asio::io_context& io, ReplyStream& stream,
                                 std::chrono::milliseconds wait_after_first) {
  auto items = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (true) {
          Result<std::optional<GenerateContentResponse>> next = co_await stream.NextChunk();
          if (!next.ok()) {
            out.push_back("error: " + next.error().message());
            co_return out;
          }
          if (!next->has_value()) {
            out.push_back("end");
            co_return out;
          }
          out.push_back((*next)->Candidates.at(0).Content->Parts.at(0).Text);
          if (out.size() == 1 && wait_after_first.count() > 0) {
            asio::steady_timer timer(io, wait_after_first);
            co_await timer.async_wait(asio::use_awaitable);
          }
        }
      },
      asio::use_future);
  io.run();
  return items.get();
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::chrono::milliseconds wait_after_first;
  std::vector<std::string> want;
};

TEST(ReplyStall, OnlyTheModelsSilenceCountsAgainstTheStallTimeout) {
  // A burst of many events, sent in pieces while the reader is away, then a
  // last event after a short gap.
  std::vector<Step> burst = {{0ms, std::string(kHead)}};
  std::vector<std::string> burst_events;
  for (int i = 0; i < 40; ++i) {
    burst.push_back({5ms, Event(i)});
    burst_events.push_back("e" + std::to_string(i));
  }
  burst.push_back({300ms, Event(40)});
  burst_events.push_back("e40");
  burst_events.push_back("end");

  const std::string stalled = "error: model API request failed: Operation too slow: the model sent no data for 1s";
  const Case cases[] = {
      {"silence of 3 s after the first event",
       {{0ms, std::string(kHead) + Event(1)}, {3000ms, Event(2)}},
       0ms,
       {"e1", stalled}},
      {"silence of 3 s before the head", {{3000ms, std::string(kHead) + Event(1)}}, 0ms, {stalled}},
      {"silence of 3 s after the head", {{0ms, std::string(kHead)}, {3000ms, Event(1)}}, 0ms, {stalled}},
      {"an event every 300 ms for 1.5 s",
       {{0ms, std::string(kHead)},
        {300ms, Event(1)},
        {300ms, Event(2)},
        {300ms, Event(3)},
        {300ms, Event(4)},
        {300ms, Event(5)}},
       0ms,
       {"e1", "e2", "e3", "e4", "e5", "end"}},
      {"a reader who waits 2.5 s after the first event", burst, 2500ms, burst_events},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScriptedServer model(Play(c.steps));
    std::shared_ptr<const ModelApi> api = TestApi("http://127.0.0.1:" + std::to_string(model.port()));
    ASSERT_NE(api, nullptr);
    Result<ModelClient> client = OpenModelClient(api.get());
    ASSERT_TRUE(client.ok());
    ReplyStream stream = client->StreamReply("m", ModelSettings{}, {}, {Part{"hi"}});
    asio::io_context io(1);
    EXPECT_EQ(ReadAll(io, stream, c.wait_after_first), c.want);
  }
}

TEST(ReplyStall, TheLimitMustBeAboveZero) {
  auto http = net::Client::New({});
  ASSERT_TRUE(http.ok());
  for (const std::chrono::seconds stall : {std::chrono::seconds(0), std::chrono::seconds(-1)}) {
    auto api = ModelApi::New(*http, {.BaseURL = "http://127.0.0.1:9", .ApiKey = "key", .StallTimeout = stall});
    ASSERT_FALSE(api.ok());
    EXPECT_EQ(api.error().message(), "model API: the stall limit must be above zero");
  }
}

}  // namespace
}  // namespace brinmoor::gemini
