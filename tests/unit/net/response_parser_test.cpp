// The response parser's bounds on what a peer's framing can make a reader
// hold: a chunk-size line and a trailer section are held to their bounds
// to the byte, the same whether they come whole or a byte at a time, and
// the bytes left waiting never pass MaxPending; trailer fields never join
// the head. The body's framing: the bytes handed on are views of the
// caller's buffer, a malformed framing fails with Beast's error codes, and
// a body runs to its length, its last chunk or the close.
#include "net/response_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>

namespace brinmoor::net {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kMaxHead = 1024;
constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct Fed {
  bool done = false;
  boost::system::error_code error;  // need_more when the answer ran out first
  std::string body;
  std::size_t most_pending = 0;  // bytes left waiting for more, at the most
  std::string head_fields;       // every field name of the head
};

// Feeds `answer` to a parser `piece` bytes at a time, as reads deliver it.
Fed Feed(std::string_view answer, std::size_t piece) {
  Fed out;
  ResponseParser parser(&out.body, kMaxHead);
  std::string pending;
  while (!parser.is_done()) {
    boost::system::error_code ec = bhttp::error::need_more;
    if (!pending.empty()) pending.erase(0, parser.Put(boost::asio::buffer(pending), ec));
    if (ec == bhttp::error::need_more) {
      out.most_pending = std::max(out.most_pending, pending.size());
      if (answer.empty()) {
        out.error = ec;
        return out;
      }
      const std::size_t n = std::min(piece, answer.size());
      pending.append(answer.substr(0, n));
      answer.remove_prefix(n);
    } else if (ec) {
      out.error = ec;
      return out;
    }
  }
  out.done = true;
  for (const auto& field : parser.head()) out.head_fields += std::string(field.name_string()) + ";";
  return out;
}

// A chunk "hello" whose size line is `bytes` long, line end included.
std::string ChunkWithLine(std::size_t bytes) { return "5;e=" + std::string(bytes - 6, 'a') + "\r\nhello\r\n"; }

// The last chunk and a trailer section of `bytes`, its empty line included.
std::string LastChunkWithTrailer(std::size_t bytes) { return "0\r\nx: " + std::string(bytes - 7, 'v') + "\r\n\r\n"; }

std::string ManyTrailerFields(int n) {
  std::string out = "0\r\n";
  for (int i = 0; i < n; ++i) out += "t: v\r\n";
  return out + "\r\n";
}

TEST(ResponseParser, FramingIsHeldToItsBoundsHoweverItArrives) {
  const std::size_t line = ResponseParser::kMaxChunkLineBytes;
  const std::string hello = "5\r\nhello\r\n";
  const struct {
    const char* name;
    std::string answer;
    boost::system::error_code error;  // none: the answer is read whole
  } cases[] = {
      {"a chunk-size line at the bound", std::string(kHead) + ChunkWithLine(line) + "0\r\n\r\n", {}},
      {"a chunk-size line one byte past it", std::string(kHead) + ChunkWithLine(line + 1) + "0\r\n\r\n",
       FramingError::kChunkLineTooLong},
      {"a chunk-size line past it after a chunk", std::string(kHead) + hello + ChunkWithLine(line + 1),
       FramingError::kChunkLineTooLong},
      {"a last chunk's line past it", std::string(kHead) + hello + std::string(line - 1, '0') + "\r\n\r\n",
       FramingError::kChunkLineTooLong},
      {"an extension without end", std::string(kHead) + hello + "5;x=" + std::string(1 << 20, 'a'),
       FramingError::kChunkLineTooLong},
      {"a trailer section at the head limit", std::string(kHead) + hello + LastChunkWithTrailer(kMaxHead), {}},
      {"a trailer section one byte past it", std::string(kHead) + hello + LastChunkWithTrailer(kMaxHead + 1),
       FramingError::kTrailerTooLong},
      {"a trailer field without end", std::string(kHead) + hello + "0\r\nx: " + std::string(1 << 20, 'v'),
       FramingError::kTrailerTooLong},
      {"many small trailer fields", std::string(kHead) + hello + ManyTrailerFields(100000),
       FramingError::kTrailerTooLong},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {c.answer.size(), std::size_t{1}, std::size_t{4099}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Fed fed = Feed(c.answer, piece);
      EXPECT_EQ(fed.error, c.error) << fed.error.message();
      EXPECT_EQ(fed.done, !c.error);
      EXPECT_LE(fed.most_pending, ResponseParser::MaxPending(kMaxHead));
      // The chunks before the one at fault are delivered.
      EXPECT_TRUE(fed.body.starts_with("hello") || fed.body.empty()) << fed.body.substr(0, 40);
    }
  }
}

TEST(ResponseParser, TrailerFieldsAreReadAndDropped) {
  const Fed fed = Feed(std::string(kHead) + "5\r\nhello\r\n0\r\nx-checksum: 1\r\nx-other: 2\r\n\r\n", 3);
  ASSERT_TRUE(fed.done) << fed.error.message();
  EXPECT_EQ(fed.body, "hello");
  EXPECT_EQ(fed.head_fields, "Transfer-Encoding;");
}

// Keeps where each run of body bytes it was handed lay.
class Recorder final : public BodySink {
 public:
  void Take(std::string_view bytes) override { runs.push_back(bytes); }
  std::vector<std::string_view> runs;
};

TEST(ResponseParser, HandsOnBodyBytesAsViewsOfTheBufferAllChunksAtHandInOnePut) {
  const std::string body_part = "5\r\nhello\r\n3;ext=1\r\n, w\r\n4\r\norld\r\n0\r\n\r\n";
  const std::string answer = std::string(kHead) + body_part;
  std::string unused;
  ResponseParser parser(&unused, kMaxHead);
  boost::system::error_code ec;
  ASSERT_EQ(parser.Put(boost::asio::buffer(answer), ec), kHead.size());  // the head, nothing past it
  ASSERT_FALSE(ec) << ec.message();
  Recorder sink;
  parser.Divert(&sink);
  EXPECT_EQ(parser.Put(boost::asio::buffer(body_part), ec), body_part.size());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done());
  EXPECT_TRUE(parser.keep_alive());
  std::string body;
  for (const std::string_view run : sink.runs) {
    EXPECT_GE(run.data(), body_part.data());
    EXPECT_LE(run.data() + run.size(), body_part.data() + body_part.size());
    body += run;
  }
  EXPECT_EQ(body, "hello, world");
  EXPECT_EQ(parser.BodyBytes(), body.size());
  EXPECT_TRUE(unused.empty());
}

TEST(ResponseParser, AReadThatEndsWithAChunkLeavesNothingWaiting) {
  std::string unused;
  ResponseParser parser(&unused, kMaxHead);
  boost::system::error_code ec;
  ASSERT_EQ(parser.Put(boost::asio::buffer(kHead), ec), kHead.size());
  for (const std::string_view read : {"5\r\nhello\r\n", "1\r\n!\r\n6\r\n again\r\n", "0\r\n\r\n"}) {
    SCOPED_TRACE(read);
    EXPECT_EQ(parser.Put(boost::asio::buffer(read.data(), read.size()), ec), read.size());
    EXPECT_FALSE(ec) << ec.message();
  }
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(unused, "hello! again");
}

// Feeds `answer` whole, then tells the parser of the close when it still
// waits for more.
Fed FeedThenClose(std::string_view answer, bool* keep_alive = nullptr) {
  Fed out;
  ResponseParser parser(&out.body, kMaxHead);
  std::string pending(answer);
  while (!parser.is_done() && !out.error) {
    boost::system::error_code ec;
    pending.erase(0, parser.Put(boost::asio::buffer(pending), ec));
    if (ec == bhttp::error::need_more || (!ec && pending.empty() && !parser.is_done())) {
      parser.put_eof(ec);
      out.error = ec;
      break;
    }
    out.error = ec;
  }
  out.done = parser.is_done() && !out.error;
  if (out.done && keep_alive != nullptr) *keep_alive = parser.keep_alive();
  return out;
}

TEST(ResponseParser, ABodyEndsAtItsLengthItsLastChunkOrTheClose) {
  const struct {
    const char* name;
    std::string answer;
    std::string body;
    boost::system::error_code error;
    bool keep_alive;
  } cases[] = {
      {"a length, bytes past it left", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "hello", {}, true},
      {"a length cut off by the close", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", "hello",
       bhttp::error::partial_message, false},
      {"no length: to the close", "HTTP/1.1 200 OK\r\n\r\nhello", "hello", {}, false},
      {"no body for a 204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "", {}, true},
      {"chunks cut off by the close", std::string(kHead) + "5\r\nhello\r\n", "hello", bhttp::error::partial_message,
       false},
      {"a trailer that closes the connection",
       std::string(kHead) + "5\r\nhello\r\n0\r\nConnection: close\r\n\r\n",
       "hello",
       {},
       false},
      {"a 1.0 trailer that keeps it open",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nConnection: keep-alive\r\n\r\n",
       "hello",
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool keep_alive = false;
    const Fed fed = FeedThenClose(c.answer, &keep_alive);
    EXPECT_EQ(fed.error, c.error) << fed.error.message();
    EXPECT_EQ(fed.body, c.body);
    EXPECT_EQ(fed.done, !c.error);
    if (fed.done) {
      EXPECT_EQ(keep_alive, c.keep_alive);
    }
  }
}

TEST(ResponseParser, AMalformedFramingFailsAsBeastWouldHoweverItArrives) {
  const std::string hello = "5\r\nhello\r\n";
  const struct {
    const char* name;
    std::string framing;  // after the head
    boost::system::error_code error;
  } cases[] = {
      {"a size that is not hex", "zz\r\nhello\r\n", bhttp::error::bad_chunk},
      {"an empty size line", "\r\nhello\r\n", bhttp::error::bad_chunk},
      {"a size past 64 bits", "10000000000000000\r\nhello\r\n", bhttp::error::bad_chunk},
      {"data without its line end", "5\r\nhelloXY0\r\n\r\n", bhttp::error::bad_chunk},
      {"a carriage return alone", "5\rX\r\nhello\r\n", bhttp::error::bad_line_ending},
      {"an extension without a name", "5;=1\r\nhello\r\n", bhttp::error::bad_chunk_extension},
      {"bytes after the size", "5 x\r\nhello\r\n", bhttp::error::bad_chunk_extension},
      {"the last chunk's bad extension", hello + "0;\"x\r\n\r\n", bhttp::error::bad_chunk_extension},
      {"a Content-Length trailer", hello + "0\r\nContent-Length: 5\r\n\r\n", bhttp::error::bad_content_length},
      {"a Transfer-Encoding trailer", hello + "0\r\nTransfer-Encoding: chunked\r\n\r\n",
       bhttp::error::bad_transfer_encoding},
      {"a trailer field without a colon", hello + "0\r\nno colon\r\n\r\n", bhttp::error::bad_field},
  };
  for (const auto& c : cases) {
    const std::string answer = std::string(kHead) + c.framing;
    for (const std::size_t piece : {answer.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Fed fed = Feed(answer, piece);
      EXPECT_EQ(fed.error, c.error) << fed.error.message();
      EXPECT_FALSE(fed.done);
    }
  }
}

}  // namespace
}  // namespace brinmoor::net
