// The model client's event-stream splitter in its plain form, a string of
// its own for each event: the fuzz harness holds the splitter that keeps
// events in one buffer, and takes single lines where they lie, to the same
// events, bound and faults as this one, byte for byte.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fuzz {

using brinmoor::Error;

class PlainSseReader {
 public:
  explicit PlainSseReader(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

  Error Feed(std::string_view bytes, std::vector<std::string>& events);

 private:
  void EndLine(std::string_view line, std::vector<std::string>& events);

  std::size_t max_event_bytes_;
  std::string line_;
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;
  bool at_start_ = true;
  std::size_t bom_seen_ = 0;
};

namespace plain_sse {

inline constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The first "\r" or "\n" in [p, end), or null. Model replies end lines with
// "\r\n" or "\n", so the "\r" is only looked for before the first "\n".
inline const char* FindLineEnd(const char* p, const char* end) {
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const char* stop = lf != nullptr ? lf : end;
  const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
  return cr != nullptr ? cr : lf;
}

}  // namespace plain_sse

inline Error PlainSseReader::Feed(std::string_view bytes, std::vector<std::string>& events) {
  // A UTF-8 byte order mark may open the stream; it can be split across reads.
  while (at_start_ && !bytes.empty()) {
    if (bytes.front() != plain_sse::kBom[bom_seen_]) {
      line_.append(plain_sse::kBom.substr(0, bom_seen_));  // not a BOM after all
      at_start_ = false;
      break;
    }
    bytes.remove_prefix(1);
    if (++bom_seen_ == plain_sse::kBom.size()) at_start_ = false;
  }
  if (bytes.empty()) return {};
  if (after_cr_) {
    after_cr_ = false;
    if (bytes.front() == '\n') bytes.remove_prefix(1);
  }

  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    const char* eol = plain_sse::FindLineEnd(p, end);
    const std::size_t n = static_cast<std::size_t>((eol != nullptr ? eol : end) - p);
    const std::size_t held = line_.size() + data_.size();
    if (n != 0 && held + n > max_event_bytes_) {
      // Keep what a byte-by-byte read holds at the byte that broke the bound
      // (a cut-off BOM may have put the line above it before any byte).
      line_.append(p, held < max_event_bytes_ ? max_event_bytes_ + 1 - held : 1);
      return Error("event stream: event larger than the limit");
    }
    if (eol == nullptr) {
      line_.append(p, n);  // the rest of the line comes with the next read
      break;
    }
    if (line_.empty()) {
      EndLine(std::string_view(p, n), events);
    } else {
      line_.append(p, n);
      EndLine(line_, events);
      line_.clear();
    }
    p = eol + 1;
    if (*eol == '\r') {
      if (p == end) {
        after_cr_ = true;
      } else if (*p == '\n') {
        ++p;
      }
    }
  }
  return {};
}

inline void PlainSseReader::EndLine(std::string_view line, std::vector<std::string>& events) {
  if (line.empty()) {  // blank line: dispatch
    if (has_data_) events.push_back(std::move(data_));
    data_.clear();
    has_data_ = false;
    return;
  }
  const size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  // A line opening with ":" is a comment (empty field name); event, id and
  // retry do not matter to this client.
  if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  }
}

}  // namespace fuzz
