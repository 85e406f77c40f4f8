// The chat's writer over its HTTP answer: blocks written with more to follow
// go out together as one chunk, with the next block that has none, and in
// order with everything else; what the socket does not take at once is
// finished by WriteRest with the same bytes on the wire.
#include "server/context_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "support/recording_transport.h"

namespace brinmoor::server {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using test_support::RecordingTransport;

// One chunk of the stream's chunked framing.
std::string Chunk(const std::string& bytes) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

struct Block {
  std::string bytes;
  bool more = false;
  bool awaited = false;  // through Write (as the heartbeat's comment), not TryWrite
};

struct Written {
  std::vector<std::string> sends;  // after the head and the first block
  std::vector<Error> errors;       // one per block
};

// Writes "first" (the head goes with it), then `blocks`, through a
// ContextWriter on a GET's answer.
Written WriteBlocks(const std::vector<Block>& blocks, std::size_t at_once,
                    std::size_t fail_from = RecordingTransport::kNever) {
  asio::io_context ioc;
  RecordingTransport transport(ioc);
  transport.at_once = at_once;
  transport.fail_from = fail_from;
  http::Context::Request req(bhttp::verb::post, "/a/chat", 11);
  http::Context c(std::move(req), "/a/chat", "", "127.0.0.1", transport);
  ContextWriter writer(c);
  Written run;
  std::size_t head_sends = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        writer.OpenEventStream();
        Error err;
        if (!writer.TryWrite("first", false, err)) err = co_await writer.WriteRest("first");
        EXPECT_FALSE(err);
        EXPECT_EQ(transport.Joined().substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_TRUE(transport.Joined().ends_with("\r\n\r\n" + Chunk("first"))) << transport.Joined();
        head_sends = transport.sends.size();
        for (const Block& b : blocks) {
          if (b.awaited) {
            err = co_await writer.Write(b.bytes);
          } else if (!writer.TryWrite(b.bytes, b.more, err)) {
            err = co_await writer.WriteRest(b.bytes);
          }
          run.errors.push_back(err);
        }
      },
      asio::detached);
  ioc.run();
  run.sends.assign(transport.sends.begin() + static_cast<std::ptrdiff_t>(head_sends), transport.sends.end());
  return run;
}

std::string Joined(const std::vector<std::string>& sends) {
  std::string all;
  for (const std::string& s : sends) all += s;
  return all;
}

TEST(ContextWriter, BlocksWithMoreToFollowGoOutWithTheNextAsOneChunk) {
  const std::string x(10000, 'x');
  const std::string y(10000, 'y');
  const std::string z(20000, 'z');
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::vector<std::string> sends;
  };
  const Case cases[] = {
      {"a burst", {{"a", true}, {"b", true}, {"c"}}, {Chunk("abc")}},
      {"blocks without more, one by one", {{"a"}, {"b"}}, {Chunk("a"), Chunk("b")}},
      {"an empty block sends what is held", {{"a", true}, {""}}, {Chunk("a")}},
      {"an empty block with nothing held sends nothing", {{""}}, {}},
      {"a burst past the bound, in parts and in order", {{x, true}, {y, true}, {"c"}}, {Chunk(x + y), Chunk("c")}},
      {"a block past the bound goes at once", {{z, true}, {"c"}}, {Chunk(z), Chunk("c")}},
      {"held blocks go before an awaited write", {{"a", true}, {"b", false, true}}, {Chunk("ab")}},
      {"and after it, on their own", {{"a", false, true}, {"b", true}, {"c"}}, {Chunk("a"), Chunk("bc")}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Written whole = WriteBlocks(tc.blocks, /*at_once=*/1u << 30);
    EXPECT_EQ(whole.sends, tc.sends);
    // A socket that takes little at once: the rest is awaited, the bytes the same.
    const Written bit_by_bit = WriteBlocks(tc.blocks, /*at_once=*/3);
    EXPECT_EQ(Joined(bit_by_bit.sends), Joined(tc.sends));
    for (const Written* run : {&whole, &bit_by_bit}) {
      ASSERT_EQ(run->errors.size(), tc.blocks.size());
      for (const Error& err : run->errors) EXPECT_FALSE(err);
    }
  }
}

// A write that fails, held blocks with it, gives the failure; so does every
// later one.
TEST(ContextWriter, AFailedSendIsGivenForTheBlockThatMadeItAndAfter) {
  const Written run = WriteBlocks({{"a", true}, {"b"}, {"c"}}, /*at_once=*/1u << 30, /*fail_from=*/1);
  EXPECT_TRUE(run.sends.empty());
  ASSERT_EQ(run.errors.size(), 3u);
  EXPECT_FALSE(run.errors[0]);  // held
  EXPECT_EQ(run.errors[1].message(), "write tcp a->b: write: broken pipe");
  EXPECT_EQ(run.errors[2].message(), "write tcp a->b: write: broken pipe");
}

}  // namespace
}  // namespace brinmoor::server
