// The reply stream takes in every event that one read from the model
// brought: the chunks after the first are at hand (ChunkReady) and taken
// without a wait, however the body's framing cuts them, and the stream reads
// on once they are out.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gemini/client.h"
#include "support/scripted_server.h"

namespace brinmoor::gemini {
namespace {

std::string Event(int i) {
  return "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"e" + std::to_string(i) + "\"}]}}]}\r\n\r\n";
}

std::string Chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

// `bytes` as chunks of at most `most` bytes.
std::string Chunked(std::string_view bytes, std::size_t most) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += most) out += Chunk(bytes.substr(at, most));
  return out;
}

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";

// What a reader saw: the chunk NextChunk gave first, those it then took
// while ChunkReady held, and the rest through NextChunk ("end" or
// "error: ..." last).
struct Seen {
  std::string first;
  std::vector<std::string> taken;
  bool ready_after = true;  // ChunkReady once those were taken
  std::vector<std::string> rest;
};

std::string Text(const Result<std::optional<GenerateContentResponse>>& next) {
  if (!next.ok()) return "error: " + next.error().message();
  if (!next->has_value()) return "end";
  return (*next)->Candidates.at(0).Content->Parts.at(0).Text;
}

TEST(ReplyChunks, EveryEventOfOneReadIsTakenWithoutAWait) {
  const std::string three = Event(1) + Event(2) + Event(3);
  const struct {
    const char* name;
    std::string first;  // sent at once: the head and three events
    std::string rest;   // sent once the reader has taken what it could
  } cases[] = {
      {"a body to the close", std::string(kHead) + "Connection: close\r\n\r\n" + three, Event(4)},
      {"a chunk per event", std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n" + Chunk(Event(1)) +
                                Chunk(Event(2)) + Chunk(Event(3)),
       Chunk(Event(4)) + "0\r\n\r\n"},
      {"chunks that cut events", std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(three, 37),
       Chunked(Event(4), 5) + "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> taken;
    std::future<void> taken_done = taken.get_future();
    test_support::ScriptedServer model([&](test_support::Peer& peer, int) {
      if (peer.ReadRequest().empty()) return;
      peer.Send(c.first);
      taken_done.wait();
      peer.Send(c.rest);
    });
    auto http = net::Client::New({});
    ASSERT_TRUE(http.ok());
    auto api = ModelApi::New(*http, {.BaseURL = "http://127.0.0.1:" + std::to_string(model.port()),
                                     .ApiKey = "key",
                                     .StallTimeout = std::chrono::seconds(30)});
    ASSERT_TRUE(api.ok());
    Result<ModelClient> client = OpenModelClient(api->get());
    ASSERT_TRUE(client.ok());
    ReplyStream stream = client->StreamReply("m", ModelSettings{}, {}, {Part{"hi"}});
    asio::io_context io(1);
    auto seen = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Seen> {
          Seen s;
          s.first = Text(co_await stream.NextChunk());
          while (stream.ChunkReady() && s.taken.size() < 10) s.taken.push_back(Text(stream.TakeChunk()));
          s.ready_after = stream.ChunkReady();
          taken.set_value();
          while (s.rest.size() < 10) {
            s.rest.push_back(Text(co_await stream.NextChunk()));
            if (s.rest.back() == "end" || s.rest.back().starts_with("error")) break;
          }
          co_return s;
        },
        asio::use_future);
    io.run();
    const Seen s = seen.get();
    EXPECT_EQ(s.first, "e1");
    EXPECT_EQ(s.taken, (std::vector<std::string>{"e2", "e3"}));
    EXPECT_FALSE(s.ready_after);
    EXPECT_EQ(s.rest, (std::vector<std::string>{"e4", "end"}));
  }
}

}  // namespace
}  // namespace brinmoor::gemini
