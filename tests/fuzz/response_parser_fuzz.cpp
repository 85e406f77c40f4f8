// Fuzzes the model client's reading of an answer: net::ResponseParser over a
// byte stream as the client reads it (interim answers read past, each head
// with what is left of the head limit, the body to its end or to the close),
// fed whole and in input-drawn pieces as a socket delivers them. Nothing may
// throw; the bytes left waiting for more never pass MaxPending, so the
// client's bounded buffer never overflows; the two feedings agree on the
// body so far and, when both read the answer to its end, on the answer.
//
// Input: one byte that sets the piece size, then the stream.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz_check.h"
#include "net/response_parser.h"

namespace {

namespace bhttp = boost::beast::http;
using brinmoor::net::ResponseParser;

// The client's own head limit (ClientOptions::max_head_bytes).
constexpr std::size_t kMaxHead = 64 * 1024;

struct Outcome {
  bool done = false;    // the answer was read to its end
  bool failed = false;  // the parser refused it
  unsigned status = 0;
  std::string body;
};

Outcome Read(std::string_view stream, std::size_t piece) {
  Outcome out;
  std::string pending;
  std::size_t head_left = kMaxHead;
  std::optional<ResponseParser> parser;
  parser.emplace(&out.body, head_left);
  for (;;) {
    boost::system::error_code ec = bhttp::error::need_more;
    if (!pending.empty()) {
      const std::size_t used = parser->Put(boost::asio::buffer(pending), ec);
      FUZZ_CHECK(used <= pending.size());
      pending.erase(0, used);
    }
    if (ec == bhttp::error::need_more) {
      FUZZ_CHECK(pending.size() <= ResponseParser::MaxPending(kMaxHead));
      if (stream.empty()) {
        if (!parser->got_some()) return out;
        parser->put_eof(ec);  // the close ends a body without a length, or cuts the answer off
        out.failed = static_cast<bool>(ec);
        out.done = !ec && parser->is_done();
        if (out.done) out.status = parser->head().result_int();
        return out;
      }
      const std::size_t n = std::min(piece, stream.size());
      pending.append(stream.substr(0, n));
      stream.remove_prefix(n);
      continue;
    }
    if (ec) {
      out.failed = true;
      return out;
    }
    if (!parser->is_header_done()) continue;
    const unsigned status = parser->head().result_int();
    if (status / 100 == 1 && status != 101) {  // an interim answer: the next head follows
      head_left -= std::min(head_left, parser->Consumed());
      if (head_left == 0) {
        out.failed = true;
        return out;
      }
      parser.emplace(&out.body, head_left);
      continue;
    }
    if (parser->is_done()) {
      out.done = true;
      out.status = status;
      return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream = fuzz::AsText(data + 1, size - 1);
  const Outcome whole = Read(stream, stream.size() + 1);
  const Outcome pieces = Read(stream, piece);
  for (const Outcome* o : {&whole, &pieces}) {
    FUZZ_CHECK(!(o->done && o->failed));
    FUZZ_CHECK(o->body.size() <= stream.size());
    if (o->done) FUZZ_CHECK(o->status / 100 != 1 || o->status == 101);  // never an interim answer
  }
  // The body so far is the same however the bytes come; Beast may see a
  // fault sooner when more is at hand, so one reading may stop short.
  const std::size_t common = std::min(whole.body.size(), pieces.body.size());
  FUZZ_CHECK(whole.body.compare(0, common, pieces.body, 0, common) == 0);
  if (whole.done && pieces.done) {
    FUZZ_CHECK(whole.status == pieces.status);
    FUZZ_CHECK(whole.body == pieces.body);
  }
  return 0;
}
