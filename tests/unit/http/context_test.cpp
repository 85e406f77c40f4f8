// How a Context puts an answer on the wire: the bytes and how many writes
// carry them, recorded by a transport in place of a socket.
#include "http/context.h"

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/transport.h"
#include "support/recording_transport.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using brinmoor::Error;
using brinmoor::http::Context;

using test_support::RecordingTransport;

// Answer fills this in two steps: the handler pushes to errors while the io_context runs, and the
// rest is copied once it has stopped. The tests read errors by index, so its order is the order of
// the handler's pushes.
struct Outcome {
  std::vector<std::string> sends;  // the Date header's value blanked
  std::vector<Error> errors;       // what the handler's writes gave
  std::vector<std::string> private_errors;
};

// Runs `handler` on a request as the framework does (the handler, then
// FinishAnswer) and records what went out.
Outcome Answer(bhttp::verb method, unsigned version,
               const std::function<asio::awaitable<void>(Context&, Outcome&)>& handler,
               std::size_t fail_from = static_cast<std::size_t>(-1), std::size_t at_once = 0) {
  // The coroutine below holds references to c and out on this frame, so the function must not
  // return before ioc.run() has brought it to its end.
  asio::io_context ioc;
  RecordingTransport transport(ioc);
  // fail_from counts sends from 0: with 1 the first send passes and the second fails, while the
  // default, the largest size_t, is out of reach. at_once is how many bytes a try without waiting
  // takes; 0 leaves all of them to the awaited write.
  transport.fail_from = fail_from;
  transport.at_once = at_once;
  Context::Request req(method, "/page", version);
  req.set(bhttp::field::host, "t");
  Context c(std::move(req), "/page", "", "127.0.0.1", transport);
  Outcome out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await handler(c, out);
        // Sends what the handler merely queued, as with Data, and ends a stream that Write began.
        // After WriteLast or a failed write it has nothing to add, which the tests check by the
        // count of sends.
        co_await c.FinishAnswer();
      },
      asio::detached);
  ioc.run();
  // The Date value follows the clock and would spoil comparing whole sends. The pattern stops at
  // the first CR, so it takes one header line. Each send is searched on its own, so the line must
  // lie whole within one send to be blanked.
  static const std::regex kDate("Date: [^\r]*\r\n");
  for (const auto& s : transport.sends) out.sends.push_back(std::regex_replace(s, kDate, "Date: -\r\n"));
  out.private_errors = c.Errors();
  return out;
}

// Drops the borders between sends, for checks that fix the bytes but not how many writes carry
// them.
std::string Joined(const std::vector<std::string>& sends) {
  std::string all;
  for (const auto& s : sends) all += s;
  return all;
}

// Each page is answered twice, once through Write and Flush with the end left to FinishAnswer,
// once through WriteLast. Both must give the same wire text, but only the second is held to a
// single send.
TEST(ContextWriteLast, SameBytesAsAWriteAndTheEndInOneSend) {
  // 19 bytes, then 300, then 5. The size shows in both forms below: hexadecimal 144 in the chunk's
  // size line, decimal 324 in the Content-Length of the HEAD case.
  const std::string page = "<!doctype html>\n<p>" + std::string(300, 'x') + "</p>\n";  // 324 bytes: 0x144
  struct Case {
    const char* name;
    bhttp::verb method;
    // Beast's form of the version, major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    // The expected status line reads HTTP/1.1 for both.
    unsigned version;
    std::string bytes;
    std::string wire;  // what goes out, Date blanked
  } cases[] = {
      {"HTTP/1.1 page", bhttp::verb::get, 11, page,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: -\r\nTransfer-Encoding: chunked\r\n\r\n"
       "144\r\n" +
           page + "\r\n0\r\n\r\n"},
      {"empty page: no empty chunk before the last", bhttp::verb::get, 11, "",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: -\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.0: raw bytes up to the close", bhttp::verb::get, 10, page,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: -\r\nConnection: close\r\n\r\n" + page},
      {"HEAD: the head only, with the body's length", bhttp::verb::head, 11, page,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: -\r\nContent-Length: 324\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    auto streamed = Answer(tc.method, tc.version, [&](Context& c, Outcome& o) -> asio::awaitable<void> {
      c.Status(200);
      c.Header("Content-Type", "text/html; charset=utf-8");
      // For the empty page this must put no chunk on the wire: a size line of 0 ends a chunked
      // body, so the end would go out twice, here and from FinishAnswer.
      o.errors.push_back(co_await c.Write(tc.bytes));
      o.errors.push_back(co_await c.Flush());
    });
    auto gathered = Answer(tc.method, tc.version, [&](Context& c, Outcome& o) -> asio::awaitable<void> {
      c.Status(200);
      c.Header("Content-Type", "text/html; charset=utf-8");
      o.errors.push_back(co_await c.WriteLast(tc.bytes));
    });
    EXPECT_EQ(Joined(streamed.sends), tc.wire) << tc.name;
    ASSERT_EQ(gathered.sends.size(), 1u) << tc.name;
    EXPECT_EQ(gathered.sends[0], tc.wire) << tc.name;
    EXPECT_FALSE(gathered.errors.at(0)) << tc.name;
    EXPECT_TRUE(gathered.private_errors.empty()) << tc.name;
  }
}

TEST(ContextWriteLast, AfterAStreamHasBegunItFinishesTheStream) {
  auto out = Answer(bhttp::verb::get, 11, [](Context& c, Outcome& o) -> asio::awaitable<void> {
    o.errors.push_back(co_await c.Write("one"));
    o.errors.push_back(co_await c.WriteLast("two"));
    c.String(500, "late");  // the answer has ended: nothing more goes out
  });
  const std::string wire = Joined(out.sends);
  // The status line is 15 characters and a CRLF. The handler set no status before its first Write,
  // so 200 went out with the head, and the later 500 cannot change it.
  EXPECT_EQ(wire.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  const std::size_t head_end = wire.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(wire.substr(head_end + 4), "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n");
  EXPECT_FALSE(out.errors.at(0));
  EXPECT_FALSE(out.errors.at(1));
}

TEST(ContextWrite, TheFirstBlockGoesOutWithTheHead) {
  auto out = Answer(bhttp::verb::get, 11, [](Context& c, Outcome& o) -> asio::awaitable<void> {
    o.errors.push_back(co_await c.Write("one"));
    o.errors.push_back(co_await c.Write("two"));
  });
  // A lower bound, because the last chunk that FinishAnswer adds may be a send of its own.
  ASSERT_GE(out.sends.size(), 2u);
  EXPECT_EQ(out.sends[0].substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(out.sends[0].ends_with("\r\n\r\n3\r\none\r\n")) << out.sends[0];
  EXPECT_EQ(out.sends[1], "3\r\ntwo\r\n");
  EXPECT_FALSE(out.errors.at(0));
  EXPECT_FALSE(out.errors.at(1));
}

// A write tried without waiting puts the same bytes on the wire as Write,
// however much of them the socket takes at once; only what it does not take
// is awaited, and a block that went out whole needs nothing more.
TEST(ContextTryWrite, SameBytesAsWriteHoweverMuchTheSocketTakesAtOnce) {
  const std::string block = "hello, world";  // 12 bytes: "c\r\n" + block + "\r\n" is 17
  // Within the frame, bytes 1 to 3 are the size line, 4 to 15 the block, 16 and 17 the closing
  // CRLF. The cases 1, 3, 8 and 16 thus stop inside each part or right after the size line.
  const std::size_t framed = 17;
  struct Case {
    const char* name;
    unsigned version;
    std::size_t at_once;
  } cases[] = {
      {"nothing at once", 11, 0},  {"within the size line", 11, 1},         {"the size line only", 11, 3},
      {"within the block", 11, 8}, {"within the end of the chunk", 11, 16}, {"all of it", 11, framed},
      {"more than it", 11, 1000},  {"HTTP/1.0, part of the bytes", 10, 5},  {"HTTP/1.0, all of them", 10, 12},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto written = Answer(bhttp::verb::get, tc.version, [&](Context& c, Outcome& o) -> asio::awaitable<void> {
      o.errors.push_back(co_await c.Write("head and first"));
      o.errors.push_back(co_await c.Write(block));
    });
    bool at_once = false;
    const auto tried = Answer(
        bhttp::verb::get, tc.version,
        [&](Context& c, Outcome& o) -> asio::awaitable<void> {
          // Puts the head out first; until then TryWrite sends nothing and the at_once amounts
          // would not be exercised.
          o.errors.push_back(co_await c.Write("head and first"));
          Error err;
          at_once = c.TryWrite(block, err);
          // True means there is nothing left to await, and err already holds the result. On false
          // the rest of the block is still owed, and the result comes from WriteRest instead.
          if (!at_once) err = co_await c.WriteRest();
          o.errors.push_back(err);
        },
        static_cast<std::size_t>(-1), tc.at_once);
    EXPECT_EQ(Joined(tried.sends), Joined(written.sends));
    // HTTP/1.0 has no chunk framing, so taking 12 bytes completes the block there, while over
    // HTTP/1.1 even 16 leave one byte to WriteRest.
    const std::size_t on_wire = tc.version >= 11 ? framed : block.size();
    EXPECT_EQ(at_once, tc.at_once >= on_wire);
    ASSERT_EQ(tried.errors.size(), 2u);
    EXPECT_FALSE(tried.errors[0]);
    EXPECT_FALSE(tried.errors[1]);
  }
}

// Before the head is out (or for HEAD), nothing is tried at once: WriteRest
// writes as Write does. A failed write is given once and sticks.
TEST(ContextTryWrite, BeforeTheHeadAllIsLeftToWriteRestAndAFailureSticks) {
  for (const bhttp::verb method : {bhttp::verb::get, bhttp::verb::head}) {
    const auto written = Answer(method, 11, [&](Context& c, Outcome& o) -> asio::awaitable<void> {
      o.errors.push_back(co_await c.Write("first"));
    });
    // Both flags start as the opposite of what is expected, so a handler that did not run would
    // fail the test.
    bool head_before_rest = true;
    bool at_once = true;
    const auto tried = Answer(
        method, 11,
        [&](Context& c, Outcome& o) -> asio::awaitable<void> {
          Error err;
          // The transport would take 1000 bytes at once, far more than this block, so a false here
          // comes from the head not being out and not from a full socket.
          at_once = c.TryWrite("first", err);
          head_before_rest = c.HeadSent();
          o.errors.push_back(co_await c.WriteRest());
        },
        static_cast<std::size_t>(-1), 1000);
    EXPECT_FALSE(at_once);
    EXPECT_FALSE(head_before_rest);
    EXPECT_EQ(Joined(tried.sends), Joined(written.sends));
    EXPECT_FALSE(tried.errors.at(0));
  }

  std::vector<bool> done;
  const auto failed = Answer(
      bhttp::verb::get, 11,
      [&](Context& c, Outcome& o) -> asio::awaitable<void> {
        o.errors.push_back(co_await c.Write("first"));
        // The first round meets the failing send itself, the second comes after it. Both return
        // true with err set: a failed write leaves nothing for WriteRest.
        for (int i = 0; i < 2; ++i) {
          Error err;
          done.push_back(c.TryWrite("next", err));
          o.errors.push_back(err);
        }
        o.errors.push_back(co_await c.Write("last"));
      },
      /*fail_from=*/1, 1000);
  ASSERT_EQ(failed.sends.size(), 1u);  // the head and the first block
  EXPECT_EQ(done, (std::vector<bool>{true, true}));
  ASSERT_EQ(failed.errors.size(), 4u);
  EXPECT_FALSE(failed.errors[0]);
  EXPECT_EQ(failed.errors[1].message(), "write tcp a->b: write: broken pipe");
  EXPECT_EQ(failed.errors[2].message(), "write tcp a->b: write: broken pipe");
  EXPECT_EQ(failed.errors[3].message(), "write tcp a->b: write: broken pipe");
}

// With fail_from 0 even the head fails to go out. The later Write must give an error too, and
// neither it nor FinishAnswer may put bytes on the wire.
TEST(ContextWriteLast, AFailedWriteIsGivenToTheHandlerAndNothingFollows) {
  auto out = Answer(
      bhttp::verb::get, 11,
      [](Context& c, Outcome& o) -> asio::awaitable<void> {
        o.errors.push_back(co_await c.WriteLast("page"));
        o.errors.push_back(co_await c.Write("server error"));
      },
      /*fail_from=*/0);
  EXPECT_TRUE(out.sends.empty());
  ASSERT_EQ(out.errors.size(), 2u);
  EXPECT_EQ(out.errors[0].message(), "write tcp a->b: write: broken pipe");
  EXPECT_TRUE(out.errors[1]);
  EXPECT_TRUE(out.private_errors.empty());  // the handler has it; the access line shows none
}

TEST(ContextData, StaticAndOwnedBodiesGoOutLikeCopiedOnes) {
  using Fill = std::function<void(Context&)>;
  // Declared outside the cases so that it outlives each run; the views given to DataStatic point
  // into it until the send.
  const std::string image(5000, '\x89');
  struct Case {
    const char* name;
    Fill fill;
  } cases[] = {
      {"static", [&](Context& c) { c.DataStatic(200, "image/png", image); }},
      {"owned", [&](Context& c) { c.DataOwned(200, "image/png", image); }},
      {"static, then more",
       [&](Context& c) {
         // A second call adds to the body and does not replace it: 1000 and 4000 bytes here, 10
         // and 4990 or 4999 and 1 below, each time 5000 in all.
         c.DataStatic(200, "image/png", std::string_view(image).substr(0, 1000));
         c.Data(200, "image/png", std::string_view(image).substr(1000));
       }},
      {"copied, then owned",
       [&](Context& c) {
         c.Data(200, "image/png", std::string_view(image).substr(0, 10));
         c.DataOwned(200, "image/png", image.substr(10));
       }},
      {"copied, then static",
       [&](Context& c) {
         c.Data(200, "image/png", std::string_view(image).substr(0, 4999));
         c.DataStatic(200, "image/png", std::string_view(image).substr(4999));
       }},
  };
  const auto copied = Answer(bhttp::verb::get, 11, [&](Context& c, Outcome&) -> asio::awaitable<void> {
    c.Data(200, "image/png", image);
    // Without a co_await in the body, this is what makes the lambda a coroutine.
    co_return;
  });
  ASSERT_EQ(copied.sends.size(), 1u);
  EXPECT_NE(copied.sends[0].find("Content-Length: 5000\r\n"), std::string::npos);
  EXPECT_TRUE(copied.sends[0].ends_with("\r\n\r\n" + image));
  for (const auto& tc : cases) {
    auto out = Answer(bhttp::verb::get, 11, [&](Context& c, Outcome&) -> asio::awaitable<void> {
      tc.fill(c);
      // Checked inside the handler, while the body is still queued and before FinishAnswer sends
      // it.
      EXPECT_EQ(c.BodySize(), image.size()) << tc.name;
      co_return;
    });
    // Compares the list of sends, not the joined bytes, so a body made of two pieces must also
    // leave in one write with one Content-Length.
    EXPECT_EQ(out.sends, copied.sends) << tc.name;
  }
  // A static body queued ahead of a stream goes out as its first chunk.
  auto streamed = Answer(bhttp::verb::get, 11, [&](Context& c, Outcome&) -> asio::awaitable<void> {
    // The Write that follows makes this a stream, so the 5 queued bytes get a size line of their
    // own instead of being counted in a Content-Length.
    c.DataStatic(200, "text/plain", "head-");
    (void)co_await c.Write("tail");
  });
  const std::string all = Joined(streamed.sends);
  EXPECT_TRUE(all.ends_with("\r\n\r\n5\r\nhead-\r\n4\r\ntail\r\n0\r\n\r\n")) << all;
}

}  // namespace
