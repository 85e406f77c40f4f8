#include "gemini/sse_reader.h"

#include <cstring>

#include "base/clear_keeping.h"

namespace brinmoor::gemini {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The first "\r" or "\n" in [p, end), or null. Model replies end lines with
// "\r\n" or "\n", so the "\r" is only looked for before the first "\n"; a
// blank line, every other line of a reply, is seen without a search.
const char* FindLineEnd(const char* p, const char* end) {
  if (*p == '\r' || *p == '\n') return p;
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const char* stop = lf != nullptr ? lf : end;
  const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
  return cr != nullptr ? cr : lf;
}

}  // namespace

void SseEvents::clear() {
  ClearKeeping(data_, kKeptBytes);
  ends_.clear();
}

Error SseReader::Feed(std::string_view bytes, SseEvents& events) {
  Error err = Split(bytes, events);
  // The bytes are the caller's only for this call.
  if (data_in_bytes_) {
    data_.assign(data_view_);
    data_in_bytes_ = false;
  }
  return err;
}

Error SseReader::Feed(std::string_view bytes, std::vector<std::string>& events) {
  SseEvents read;
  Error err = Feed(bytes, read);
  for (std::size_t i = 0; i < read.size(); ++i) events.emplace_back(read[i]);
  return err;
}

Error SseReader::Split(std::string_view bytes, SseEvents& events) {
  // A UTF-8 byte order mark may open the stream; it can be split across reads.
  while (at_start_ && !bytes.empty()) {
    if (bytes.front() != kBom[bom_seen_]) {
      line_.append(kBom.substr(0, bom_seen_));  // not a BOM after all
      at_start_ = false;
      break;
    }
    bytes.remove_prefix(1);
    if (++bom_seen_ == kBom.size()) at_start_ = false;
  }
  if (bytes.empty()) return {};
  if (after_cr_) {
    after_cr_ = false;
    if (bytes.front() == '\n') bytes.remove_prefix(1);
  }

  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    const char* eol = FindLineEnd(p, end);
    const std::size_t n = static_cast<std::size_t>((eol != nullptr ? eol : end) - p);
    const std::size_t held = line_.size() + Data().size();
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
      EndLine(std::string_view(p, n), true, events);
    } else {
      line_.append(p, n);
      EndLine(line_, false, events);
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

void SseReader::EndLine(std::string_view line, bool in_bytes, SseEvents& events) {
  if (line.empty()) {  // blank line: dispatch
    if (has_data_) events.Add(Data());
    ClearKeeping(data_, SseEvents::kKeptBytes);
    data_in_bytes_ = false;
    has_data_ = false;
    return;
  }
  std::string_view value;
  if (line.starts_with("data:")) {  // nearly every line of a reply
    value = line.substr(5);
  } else {
    // A line opening with ":" is a comment (empty field name); event, id and
    // retry do not matter to this client.
    const size_t colon = line.find(':');
    if (line.substr(0, colon) != "data") return;
    // "data" without a colon: a data line with an empty value
  }
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (!has_data_) {
    has_data_ = true;
    if (in_bytes) {  // most events: one data line, taken where it lies
      data_view_ = value;
      data_in_bytes_ = true;
      return;
    }
  } else {
    if (data_in_bytes_) {
      data_.assign(data_view_);
      data_in_bytes_ = false;
    }
    data_.push_back('\n');
  }
  data_.append(value);
}

}  // namespace brinmoor::gemini
