// Reads a server-sent event stream incrementally: bytes go in as they come
// off the wire (split anywhere), the data of each complete event comes out.
// Lines may end in "\r\n", "\n" or "\r"; an event's "data:" lines are joined
// with "\n"; other fields and comments are ignored; an event cut off by the
// end of the stream is dropped, as the event-stream format prescribes.
// Pure and single-threaded: one reader per stream, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brinmoor::gemini {

class SseReader {
 public:
  // Bound on one event's size, so a stream that never ends an event cannot
  // grow the buffer without limit.
  static constexpr std::size_t kDefaultMaxEventBytes = 16u << 20;

  explicit SseReader(std::size_t max_event_bytes = kDefaultMaxEventBytes) : max_event_bytes_(max_event_bytes) {}

  // Consumes `bytes` and appends the data of every event completed by them
  // to `events`, in order. Gives an error when an event outgrows the bound
  // (an event's data plus the line being read, line ends not counted); the
  // events completed before that point are appended, and the reader is then
  // unusable.
  Error Feed(std::string_view bytes, std::vector<std::string>& events);

 private:
  // One whole line, without its line end.
  void EndLine(std::string_view line, std::vector<std::string>& events);

  std::size_t max_event_bytes_;
  std::string line_;  // the start of a line that the last read cut off
  std::string data_;
  bool has_data_ = false;  // a data field was seen (its value may be empty)
  bool after_cr_ = false;  // the last byte was "\r": a following "\n" belongs to it
  bool at_start_ = true;   // nothing consumed yet (a leading BOM is skipped)
  std::size_t bom_seen_ = 0;
};

}  // namespace brinmoor::gemini
