// Fuzzes the connection's request parsing: http::RequestParser over a byte
// stream of pipelined requests, fed whole and in input-drawn pieces as a
// socket delivers them. Nothing may throw (an exception out of the parser
// would end the process); the two feedings must read the same requests;
// every request read keeps its fields within the table limit, its body
// within the body limit, its Host fields to one and only a framing that
// cannot be read two ways; what the parser keeps while it waits for more
// stays within the head and framing bounds.
//
// Input: one byte that sets the piece size, then the stream.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz_check.h"
#include "http/request_parser.h"

namespace {

namespace bhttp = boost::beast::http;
namespace http = brinmoor::http;

// Small limits, so that the fuzzer meets them; the head's still holds a
// field at the table limit.
constexpr std::size_t kHeaderLimit = 96 * 1024;
constexpr std::size_t kBodyLimit = 4096;
// The most the parser may keep unread while it waits: a head short of its
// limit, or a size line with the CRLFs around it and a trailer section.
constexpr std::size_t kMaxAwaited = kHeaderLimit + http::kMaxChunkLineBytes + 4;

struct Outcome {
  std::vector<std::string> requests;  // each read request, serialized plainly
  boost::system::error_code error;    // what ended the stream; need_more at its end
};

std::string Plain(const http::Context::Request& r) {
  std::string out;
  out.append(r.method_string()).append(" ").append(r.target()).append(" ").append(std::to_string(r.version()));
  out.append("\n");
  for (const auto& field : r) out.append(field.name_string()).append(": ").append(field.value()).append("\n");
  out.append("\n").append(r.body());
  return out;
}

bool IsChunked(std::string_view value) { return value.size() == 7 && boost::beast::iequals(value, "chunked"); }

void CheckRequest(const http::RequestParser& parser, const http::Context::Request& r) {
  std::size_t transfer_encodings = 0, hosts = 0;
  for (const auto& field : r) {
    FUZZ_CHECK(field.name_string().size() <= http::kMaxFieldBytes);
    FUZZ_CHECK(field.value().size() <= http::kMaxFieldBytes);
    if (field.name() == bhttp::field::transfer_encoding) {
      ++transfer_encodings;
      FUZZ_CHECK(IsChunked(field.value()));
    }
    if (field.name() == bhttp::field::host) ++hosts;
  }
  FUZZ_CHECK(r.body().size() <= kBodyLimit);
  FUZZ_CHECK(transfer_encodings <= 1);
  if (transfer_encodings != 0) FUZZ_CHECK(r.version() >= 11 && parser.chunked());
  // A trailer's fields join the request's, so only a chunked request may
  // hold more Host fields than its head.
  if (r.version() >= 11) FUZZ_CHECK(hosts >= 1);
  if (!parser.chunked()) FUZZ_CHECK(hosts <= 1);
}

// Reads requests one after another, as a connection does, handing the
// parser at most `piece` new bytes at a time.
Outcome Parse(std::string_view stream, std::size_t piece) {
  Outcome out;
  std::string pending;
  while (out.requests.size() < 64) {
    http::RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    while (!parser.is_done()) {
      boost::system::error_code ec;
      const std::size_t used = pending.empty() ? 0 : parser.Put(boost::asio::buffer(pending), ec);
      FUZZ_CHECK(used <= pending.size());
      if (ec == bhttp::error::need_more) FUZZ_CHECK(pending.size() - used <= kMaxAwaited);
      pending.erase(0, used);
      if (ec && ec != bhttp::error::need_more) {
        out.error = ec;
        return out;
      }
      if (parser.is_done()) break;
      if (used == 0 || ec == bhttp::error::need_more) {
        if (stream.empty()) {
          out.error = bhttp::error::need_more;
          return out;
        }
        const std::size_t take = std::min(piece, stream.size());
        pending.append(stream.substr(0, take));
        stream.remove_prefix(take);
      }
    }
    CheckRequest(parser, parser.get());
    out.requests.push_back(Plain(parser.get()));
    if (!parser.keep_alive()) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream = fuzz::AsText(data + 1, size - 1);
  const Outcome whole = Parse(stream, stream.size() + 1);
  const Outcome pieces = Parse(stream, piece);
  // The same requests however the bytes come. Beast may see a fault in a
  // head sooner when more of it is at hand, so one reading may stop with an
  // error where the other waits for more; never with a different request.
  const std::size_t common = std::min(whole.requests.size(), pieces.requests.size());
  for (std::size_t i = 0; i < common; ++i) FUZZ_CHECK(whole.requests[i] == pieces.requests[i]);
  if (whole.requests.size() != pieces.requests.size()) {
    const Outcome& shorter = whole.requests.size() < pieces.requests.size() ? whole : pieces;
    FUZZ_CHECK(shorter.error && shorter.error != bhttp::error::need_more);
  }
  return 0;
}
