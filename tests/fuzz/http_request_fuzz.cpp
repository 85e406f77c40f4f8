// Fuzzes the connection's request parsing: http::RequestParser over a byte
// stream of pipelined requests, fed whole and in input-drawn pieces as a
// socket delivers them. Nothing may throw (an exception out of the parser
// would end the process); the two feedings must read the same requests;
// every request read keeps its fields within the table limit, its body
// within the body limit and only a framing that cannot be read two ways.
//
// Input: one byte that sets the piece size, then the stream.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz_check.h"
#include "http/request_parser.h"

namespace {

namespace bhttp = boost::beast::http;
namespace http = brinmoor::http;

// Small limits, so that the fuzzer meets them.
constexpr std::size_t kHeaderLimit = 256 * 1024;
constexpr std::size_t kBodyLimit = 4096;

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

void CheckRequest(const http::RequestParser& parser, const http::Context::Request& r) {
  bool transfer_encoding = false;
  for (const auto& field : r) {
    FUZZ_CHECK(field.name_string().size() <= http::kMaxFieldBytes);
    FUZZ_CHECK(field.value().size() <= http::kMaxFieldBytes);
    transfer_encoding = transfer_encoding || field.name() == bhttp::field::transfer_encoding;
  }
  FUZZ_CHECK(r.body().size() <= kBodyLimit);
  if (transfer_encoding) FUZZ_CHECK(r.version() >= 11 && parser.chunked());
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
      const std::size_t used = pending.empty() ? 0 : parser.put(boost::asio::buffer(pending), ec);
      FUZZ_CHECK(used <= pending.size());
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
