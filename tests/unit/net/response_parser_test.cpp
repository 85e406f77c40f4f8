// The response parser's bounds on what a peer's framing can make a reader
// hold: a chunk-size line and a trailer section are held to their bounds
// to the byte, the same whether they come whole or a byte at a time, and
// the bytes left waiting never pass MaxPending; trailer fields never join
// the head.
#include "net/response_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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

}  // namespace
}  // namespace brinmoor::net
