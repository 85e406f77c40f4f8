// Fuzzes the model client's event-stream reader. The events must not depend
// on how the bytes are split into reads (whole, byte by byte, or in pieces of
// sizes drawn from the input), must agree with a plain line-by-line reading
// of the stream, and a small bound on an event's size must hold. For every
// split and bound, the events and the fault are those of the plain reader
// that gives each event a string of its own.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gemini/sse_reader.h"
#include "sse_reader_plain.h"

namespace {

using brinmoor::gemini::SseEvents;
using brinmoor::gemini::SseReader;

struct Outcome {
  std::vector<std::string> events;
  bool failed = false;
};

// Feeds `stream` in pieces of the given sizes (cycled; 0 stands for 1) as
// the model client does: each piece from a buffer that is overwritten once
// fed, the events taken out and cleared after each read, stopping at the
// first error.
Outcome Read(std::string_view stream, std::size_t max_event, const std::vector<std::size_t>& sizes) {
  SseReader reader(max_event);
  SseEvents read;
  std::string piece;
  Outcome out;
  for (std::size_t i = 0, k = 0; i < stream.size(); ++k) {
    const std::size_t n = std::min(stream.size() - i, std::max<std::size_t>(1, sizes[k % sizes.size()]));
    piece.assign(stream.substr(i, n));
    out.failed = static_cast<bool>(reader.Feed(piece, read));
    for (char& c : piece) c = static_cast<char>(c ^ 0x55);  // the read buffer is the connection's again
    for (std::size_t e = 0; e < read.size(); ++e) out.events.emplace_back(read[e]);
    read.clear();
    if (out.failed) break;
    i += n;
  }
  return out;
}

// The same with the plain reader.
Outcome ReadPlain(std::string_view stream, std::size_t max_event, const std::vector<std::size_t>& sizes) {
  fuzz::PlainSseReader reader(max_event);
  Outcome out;
  for (std::size_t i = 0, k = 0; i < stream.size(); ++k) {
    const std::size_t n = std::min(stream.size() - i, std::max<std::size_t>(1, sizes[k % sizes.size()]));
    if (reader.Feed(stream.substr(i, n), out.events)) {
      out.failed = true;
      break;
    }
    i += n;
  }
  return out;
}

bool operator==(const Outcome& a, const Outcome& b) { return a.failed == b.failed && a.events == b.events; }

// The event stream read the slow, obvious way: whole lines only.
std::vector<std::string> Reference(std::string_view s) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (s.starts_with(kBom)) s.remove_prefix(kBom.size());
  std::vector<std::string> events;
  std::string data;
  bool has_data = false;
  std::size_t i = 0;
  while (true) {
    const std::size_t end = s.find_first_of("\r\n", i);
    if (end == std::string_view::npos) break;  // an unfinished line is never read
    const std::string_view line = s.substr(i, end - i);
    i = end + 1;
    if (s[end] == '\r' && i < s.size() && s[i] == '\n') ++i;
    if (line.empty()) {
      if (has_data) events.push_back(data);
      data.clear();
      has_data = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (line.substr(0, colon) == "data") {
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    }
  }
  return events;
}

bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream = fuzz::AsText(data, size);

  // Piece sizes from the input's own bytes, so each input is split its own
  // way: small pieces, and pieces that can hold whole lines.
  std::vector<std::size_t> pieces, long_pieces;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 16); ++i) {
    pieces.push_back(data[i] % 7);
    long_pieces.push_back(data[i] % 61);
  }

  const Outcome whole = Read(stream, SseReader::kDefaultMaxEventBytes, {stream.size()});
  FUZZ_CHECK(!whole.failed);  // inputs are far below the default bound
  FUZZ_CHECK(whole.events == Reference(stream));
  for (const std::string& e : whole.events) FUZZ_CHECK(e.find('\r') == std::string::npos);

  const Outcome bytes = Read(stream, SseReader::kDefaultMaxEventBytes, {1});
  FUZZ_CHECK(!bytes.failed && bytes.events == whole.events);
  if (!pieces.empty()) {
    const Outcome split = Read(stream, SseReader::kDefaultMaxEventBytes, pieces);
    FUZZ_CHECK(!split.failed && split.events == whole.events);
  }

  // Against the plain reader, split every way, with either bound.
  constexpr std::size_t kSmall = 48;
  std::vector<std::vector<std::size_t>> splits = {{stream.size()}, {1}};
  if (!pieces.empty()) {
    splits.push_back(pieces);
    splits.push_back(long_pieces);
  }
  for (const std::vector<std::size_t>& split : splits) {
    for (std::size_t bound : {SseReader::kDefaultMaxEventBytes, kSmall}) {
      FUZZ_CHECK(Read(stream, bound, split) == ReadPlain(stream, bound, split));
    }
  }

  // A small bound: the same answer however the bytes come, never an event
  // above the bound, and until the error the same events as without it.
  const Outcome small_whole = Read(stream, kSmall, {stream.size()});
  const Outcome small_bytes = Read(stream, kSmall, {1});
  FUZZ_CHECK(small_whole.failed == small_bytes.failed);
  FUZZ_CHECK(small_whole.events == small_bytes.events);
  for (const std::string& e : small_whole.events) FUZZ_CHECK(e.size() <= kSmall);
  if (small_whole.failed) {
    FUZZ_CHECK(IsPrefix(small_whole.events, whole.events));
  } else {
    FUZZ_CHECK(small_whole.events == whole.events);
  }
  return 0;
}
