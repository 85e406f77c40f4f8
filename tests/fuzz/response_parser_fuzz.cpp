// Fuzzes the model client's reading of an answer: net::ResponseParser over a
// byte stream as the client reads it (interim answers read past, each head
// with what is left of the head limit, the body to its end or to the close),
// fed whole and in input-drawn pieces as a socket delivers them. Nothing may
// throw; the bytes left waiting for more never pass MaxPending, so the
// client's bounded buffer never overflows; the two feedings agree on the
// body so far and, when both read the answer to its end, on the answer.
// Differential: each feeding is read again by Beast's own parser with the
// same bounds (beast_response_parser.h), which must agree to the byte: the
// body, the end or the error code, the status, whether the connection stays
// open.
//
// Input: one byte that sets the piece size, then the stream.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "beast_response_parser.h"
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
  boost::system::error_code error;
  unsigned status = 0;
  bool keep_alive = false;  // when done
  std::string body;

  bool operator==(const Outcome&) const = default;
};

template <class Parser>
Outcome Read(std::string_view stream, std::size_t piece) {
  Outcome out;
  std::string pending;
  std::size_t head_left = kMaxHead;
  std::optional<Parser> parser;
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
        out.error = ec;
        out.done = !ec && parser->is_done();
        if (out.done) {
          out.status = parser->head().result_int();
          out.keep_alive = parser->keep_alive();
        }
        return out;
      }
      const std::size_t n = std::min(piece, stream.size());
      pending.append(stream.substr(0, n));
      stream.remove_prefix(n);
      continue;
    }
    if (ec) {
      out.failed = true;
      out.error = ec;
      return out;
    }
    if (!parser->is_header_done()) continue;
    const unsigned status = parser->head().result_int();
    if (status / 100 == 1 && status != 101) {  // an interim answer: the next head follows
      head_left -= std::min(head_left, parser->Consumed());
      if (head_left == 0) {
        out.failed = true;
        out.error = bhttp::error::header_limit;
        return out;
      }
      parser.emplace(&out.body, head_left);
      continue;
    }
    if (parser->is_done()) {
      out.done = true;
      out.status = status;
      out.keep_alive = parser->keep_alive();
      return out;
    }
  }
}

// Requires the service's reading to be Beast's, saying how they differ.
void CheckSame(const Outcome& service, const Outcome& beast) {
  if (service == beast) return;
  for (const Outcome* o : {&service, &beast}) {
    std::fprintf(stderr, "%s: done %d, error \"%s\", status %u, keep-alive %d, %zu body bytes\n",
                 o == &service ? "service" : "beast", o->done, o->error.message().c_str(), o->status, o->keep_alive,
                 o->body.size());
  }
  FUZZ_CHECK(service == beast);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream = fuzz::AsText(data + 1, size - 1);
  const Outcome whole = Read<ResponseParser>(stream, stream.size() + 1);
  const Outcome pieces = Read<ResponseParser>(stream, piece);
  CheckSame(whole, Read<fuzz::BeastResponseParser>(stream, stream.size() + 1));
  CheckSame(pieces, Read<fuzz::BeastResponseParser>(stream, piece));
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
