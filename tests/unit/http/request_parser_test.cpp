// The request parser on its own: field sizes at Beast's table limit, the
// body's growth, the framing rules and their bounds, and the heads that a
// proxy could read another way, fed byte blocks as a socket would.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/request_parser.h"

namespace brinmoor::http {
namespace {

namespace bhttp = boost::beast::http;

// Feeds `raw` to `parser` in blocks of `block` bytes, as the connection
// does; the first error, or none once the message is done.
boost::system::error_code Feed(RequestParser& parser, std::string_view raw, std::size_t block = 4096,
                               std::uint32_t header_limit = 2u << 20) {
  // The default of 2 MiB lies above the largest head fed with it, the one with a 1 MiB value, so a
  // header_limit error there comes from the bound on a single field and not from the total.
  parser.header_limit(header_limit);
  // Far above the bodies that arrive here, the largest being 100000 bytes, so this limit decides
  // no case.
  parser.body_limit(32u << 20);
  // Bytes handed over but not yet consumed. The parser may take just a part of them, and what it
  // leaves must be offered again with the next block behind it.
  std::string pending;
  while (!parser.is_done()) {
    boost::system::error_code ec;
    const std::size_t used = pending.empty() ? 0 : parser.Put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    // need_more is not a failure but a request for the next block, so it does not end the feed.
    if (ec && ec != bhttp::error::need_more) return ec;
    if (used == 0 || ec == bhttp::error::need_more) {  // the parser waits for more bytes
      // The input ran out before the message was done. Returning need_more turns what would be an
      // endless wait on a socket into a result that a test can compare.
      if (raw.empty()) return bhttp::error::need_more;
      // The last block may be short: 5000 bytes in blocks of 4096 arrive as 4096 and 904.
      const std::size_t take = std::min(block, raw.size());
      pending.append(raw.substr(0, take));
      raw.remove_prefix(take);
    }
  }
  // Reached as soon as the message is done; bytes still in pending or raw are not looked at.
  return {};
}

// Each field in `trailer` brings its own CRLF; the one added at the end is the empty line that
// closes the trailer. With an empty `trailer` the message ends in the plain last chunk.
std::string Chunked(std::string_view trailer) {
  return "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + std::string(trailer) +
         "\r\n";
}

TEST(RequestParser, FieldsUpToTheTableLimitAreReadLargerOnesRefused) {
  // The bound holds for a name and for a value separately, so each is tried at exactly
  // kMaxFieldBytes and at one byte more, in the head and in the trailer.
  const std::string fits(kMaxFieldBytes, 'a'), over(kMaxFieldBytes + 1, 'a');
  const struct {
    const char* name;
    std::string raw;
    boost::system::error_code want;
  } cases[] = {
      {"value that fits", "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + fits + "\r\n\r\n", {}},
      {"name that fits", "GET / HTTP/1.1\r\nHost: t\r\n" + fits + ": v\r\n\r\n", {}},
      {"value one over", "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + over + "\r\n\r\n", bhttp::error::header_limit},
      {"name one over", "GET / HTTP/1.1\r\nHost: t\r\n" + over + ": v\r\n\r\n", bhttp::error::header_limit},
      {"value of 1 MiB", "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(1u << 20, 'b') + "\r\n\r\n",
       bhttp::error::header_limit},
      {"trailer that fits", Chunked("X-T: " + fits + "\r\n"), {}},
      {"trailer value one over", Chunked("X-T: " + over + "\r\n"), bhttp::error::header_limit},
      {"trailer name one over", Chunked(over + ": v\r\n"), bhttp::error::header_limit},
  };
  for (const auto& c : cases) {
    // A parser reads one message and keeps its state, an error included, so each case needs a new
    // one.
    RequestParser parser;
    EXPECT_EQ(Feed(parser, c.raw), c.want) << c.name;
  }
  // The table shows just that such a trailer is accepted. This reads it back: the field must be
  // stored at full length beside the head's fields, and the trailer must not disturb the body.
  RequestParser parser;
  ASSERT_FALSE(Feed(parser, Chunked("X-T: " + fits + "\r\n")));
  EXPECT_EQ(parser.get().body(), "abc");
  EXPECT_EQ(parser.get()["X-T"].size(), kMaxFieldBytes);
}

TEST(RequestParser, TransferEncodingMustBeExactlyChunkedOnHttp11) {
  const struct {
    const char* head;
    bool ok;
  } cases[] = {
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding:  chunked \r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n", false},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n", false},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", false},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: xchunked\r\n", false},
  };
  for (const auto& c : cases) {
    RequestParser parser;
    // The Host keeps the HTTP/1.1 heads from being refused for lacking one, which would hide the
    // verdict on Transfer-Encoding. The chunked body lets an accepted head run to the end of its
    // message.
    const std::string raw = std::string(c.head) + "Host: t\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    const boost::system::error_code ec = Feed(parser, raw);
    if (c.ok) {
      EXPECT_FALSE(ec) << c.head << ec.message();
      EXPECT_EQ(parser.get().body(), "abc") << c.head;
    } else {
      // A head with both Transfer-Encoding and Content-Length can be refused on account of either
      // field, so both errors count. Another error, such as need_more, fails the case.
      EXPECT_TRUE(ec == bhttp::error::bad_transfer_encoding || ec == bhttp::error::bad_content_length)
          << c.head << ec.message();
    }
  }
}

// Calls put directly and not through Feed, because the first message is left unfinished on
// purpose: 1000 bytes of the 16777216 announced.
TEST(RequestParser, TheBodyGrowsAsItArrivesNotAsAnnounced) {
  RequestParser parser;
  // The announced 16 MiB must stay below this limit, or the head itself would be refused and the
  // growth not seen.
  parser.body_limit(32u << 20);
  const std::string head = "POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 16777216\r\n\r\n";
  boost::system::error_code ec;
  ASSERT_EQ(parser.put(boost::asio::buffer(head), ec), head.size());
  ASSERT_FALSE(ec);
  const std::string part(1000, 'x');
  ASSERT_EQ(parser.put(boost::asio::buffer(part), ec), part.size());
  EXPECT_FALSE(parser.is_done());
  EXPECT_EQ(parser.get().body(), part);
  // 64 KiB leaves room for the string to grow in steps beyond the 1000 bytes it holds, yet is a
  // small fraction of the announced length.
  EXPECT_LT(parser.get().body().capacity(), 64u << 10);  // not the 16 MiB announced

  // The whole body still arrives whole, byte for byte.
  RequestParser whole;
  std::string body(100000, 'y');
  // A zero byte inside the body shows that it is carried by length and not cut as a C string.
  body[5] = '\0';
  // The head is 52 bytes, so the first block of 1000 holds the head and 948 bytes of the body; one
  // block has to serve both.
  EXPECT_FALSE(Feed(whole, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + body, 1000));
  EXPECT_EQ(whole.get().body(), body);
  EXPECT_EQ(whole.get().method(), bhttp::verb::post);
  EXPECT_EQ(whole.get().target(), "/");
}

TEST(RequestParser, OneHostAndNoFoldedFields) {
  const struct {
    const char* name;
    std::string raw;
    boost::system::error_code want;
  } cases[] = {
      {"HTTP/1.1 with one Host", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", {}},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", bhttp::error::bad_value},
      {"HTTP/1.1 with two Hosts", "GET / HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n", bhttp::error::bad_value},
      {"HTTP/1.1 with two equal Hosts", "GET / HTTP/1.1\r\nHost: t\r\nhost: t\r\n\r\n", bhttp::error::bad_value},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", {}},
      {"HTTP/1.0 with one Host", "GET / HTTP/1.0\r\nHost: t\r\n\r\n", {}},
      {"HTTP/1.0 with two Hosts", "GET / HTTP/1.0\r\nHost: t\r\nHost: u\r\n\r\n", bhttp::error::bad_value},
      {"a Host in the trailer only", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: t\r\n\r\n",
       bhttp::error::bad_value},
      {"blanks around a value", "GET / HTTP/1.1\r\nHost: t\r\nX-A: \t 1 \t\r\n\r\n", {}},
      {"folded with a blank", "GET / HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n 2\r\n\r\n", bhttp::error::bad_field},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n\t2\r\n\r\n", bhttp::error::bad_field},
      {"folded after an empty value", "GET / HTTP/1.1\r\nHost: t\r\nX-A:\r\n 2\r\n\r\n", bhttp::error::bad_field},
      {"folded into blanks only", "GET / HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n \r\n\r\n", bhttp::error::bad_field},
      {"a folded Host", "GET / HTTP/1.1\r\nHost:\r\n t\r\n\r\n", bhttp::error::bad_field},
      {"a folded trailer field",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n 2\r\n\r\n",
       bhttp::error::bad_field},
  };
  for (const auto& c : cases) {
    // Blocks of one byte put a border at every position, also between the CRLF of a field and the
    // blank that folds it. Whether a field has ended depends on the byte after its CRLF, so the
    // verdict must not change with the block size.
    for (std::size_t block : {std::size_t{1}, std::size_t{4096}}) {
      RequestParser parser;
      EXPECT_EQ(Feed(parser, c.raw, block), c.want) << c.name << ", blocks of " << block;
    }
  }
}

// Chunked framing that never ends, or ends past its bound, fails while its
// bytes arrive: without the bounds the parser would wait for more and keep
// every byte.
TEST(RequestParser, ChunkFramingIsBounded) {
  // Much lower than Feed's default, so that 1 MiB of trailer fields passes it, although each field
  // is tiny and within the bound for one field.
  constexpr std::uint32_t kHeaderLimit = 64u << 10;
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Adds whole pieces until at least `bytes` are reached, so the result can run over by part of a
  // piece.
  auto repeat = [](std::string_view piece, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    return out;
  };
  // The digit 5, the semicolon and kMaxChunkLineBytes - 2 letters make a line of exactly
  // kMaxChunkLineBytes, its CRLF not counted. The case one over adds a single letter.
  const std::string ext_at_bound = ";" + std::string(kMaxChunkLineBytes - 2, 'e');  // with "5": the bound
  // 65472 bytes, or 8184 fields of 8 bytes. Even with the 56 bytes of the head that stays under
  // the 65536 of kHeaderLimit; the case past the limit adds 128, which makes 65600 in fields
  // alone.
  const std::string small_fields = repeat("X-A: b\r\n", kHeaderLimit - 64);
  const struct {
    const char* name;
    std::string raw;
    boost::system::error_code want;
  } cases[] = {
      {"an extension that never ends", head + "5;" + std::string(1u << 20, 'e'), bhttp::error::bad_chunk},
      {"a size that never ends", head + std::string(1u << 20, '1'), bhttp::error::bad_chunk},
      {"an extension that never ends after a chunk", head + "5\r\nhello\r\n5;" + std::string(1u << 20, 'e'),
       bhttp::error::bad_chunk},
      {"a last chunk's extension that never ends", head + "0;" + std::string(1u << 20, 'e'), bhttp::error::bad_chunk},
      {"a size line at the bound", head + "5" + ext_at_bound + "\r\nhello\r\n0\r\n\r\n", {}},
      {"a size line one over", head + "5" + ext_at_bound + "e\r\nhello\r\n0\r\n\r\n", bhttp::error::bad_chunk},
      {"a trailer field that never ends", head + "0\r\nX-T: " + std::string(1u << 20, 't'), bhttp::error::header_limit},
      {"small trailer fields that never end", head + "0\r\n" + repeat("X-A: b\r\n", 1u << 20),
       bhttp::error::header_limit},
      {"small trailer fields within the limit", head + "5\r\nhello\r\n0\r\n" + small_fields + "\r\n", {}},
      {"small trailer fields past the limit", head + "0\r\n" + small_fields + repeat("X-A: b\r\n", 128) + "\r\n",
       bhttp::error::header_limit},
  };
  for (const auto& c : cases) {
    // In small blocks, as a socket brings them, and all at once.
    for (std::size_t block : {std::size_t{1000}, c.raw.size()}) {
      RequestParser parser;
      EXPECT_EQ(Feed(parser, c.raw, block, kHeaderLimit), c.want) << c.name << ", blocks of " << block;
      // An empty error marks the cases that must succeed, and each of those carries the same
      // 5-byte chunk.
      if (!c.want) {
        EXPECT_EQ(parser.get().body(), "hello") << c.name;
      }
    }
  }
}

// BREW is no method Beast knows, so its text survives in method_string() and not in the verb.
// HTTP/1.0 lets the request do without a Host, and blocks of 3 bytes split the request line and
// the names.
TEST(RequestParser, KeepsTheRequestLineAndFields) {
  RequestParser parser;
  ASSERT_FALSE(Feed(parser, "BREW /pot?x=1 HTTP/1.0\r\nX-A: 1\r\nx-a: 2\r\nUser-Agent: t\r\n\r\n", 3));
  const Context::Request& r = parser.get();
  EXPECT_EQ(r.method_string(), "BREW");
  EXPECT_EQ(r.target(), "/pot?x=1");
  EXPECT_EQ(r.version(), 10);
  // Field names compare without regard to case, and a repeated field is kept as a second entry
  // instead of replacing the first.
  EXPECT_EQ(r.count("X-A"), 2u);
  EXPECT_EQ(r[bhttp::field::user_agent], "t");
}

}  // namespace
}  // namespace brinmoor::http
