#include "gemini/sse_reader.h"

namespace brinmoor::gemini {
namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

Error SseReader::Feed(std::string_view bytes, std::vector<std::string>& events) {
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
  for (char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      EndLine(events);
      continue;
    }
    line_.push_back(c);
    if (line_.size() + data_.size() > max_event_bytes_) {
      return Error("event stream: event larger than the limit");
    }
  }
  return {};
}

void SseReader::EndLine(std::vector<std::string>& events) {
  if (line_.empty()) {  // blank line: dispatch
    if (has_data_) events.push_back(std::move(data_));
    data_.clear();
    has_data_ = false;
    return;
  }
  std::string_view line = line_;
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
  line_.clear();
}

}  // namespace brinmoor::gemini
