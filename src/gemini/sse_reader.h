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

// The data of events read, back to back in one buffer. Clearing keeps the
// buffer's room (up to a bound), so that a stream read event after event
// allocates nothing once the buffer has grown to a read's events. The bound
// is small: every open stream holds its room while it waits on the model.
class SseEvents {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The data of the i-th event; valid until the next Add or clear.
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(data_).substr(begin, ends_[i] - begin);
  }

  void Add(std::string_view data) {
    data_.append(data);
    ends_.push_back(data_.size());
  }
  // Forgets the events; room beyond kKeptBytes (left by a large event) goes.
  void clear();
  // The bytes of event data the buffer holds room for.
  std::size_t Room() const { return data_.capacity(); }

  static constexpr std::size_t kKeptBytes = 4u << 10;

 private:
  std::string data_;
  std::vector<std::size_t> ends_;  // where each event's data ends in data_
};

class SseReader {
 public:
  // Bound on one event's size, so a stream that never ends an event cannot
  // grow the buffer without limit.
  static constexpr std::size_t kDefaultMaxEventBytes = 16u << 20;

  explicit SseReader(std::size_t max_event_bytes = kDefaultMaxEventBytes) : max_event_bytes_(max_event_bytes) {}

  // Consumes `bytes` and adds the data of every event completed by them to
  // `events`, in order. Gives an error when an event outgrows the bound (an
  // event's data plus the line being read, line ends not counted); the
  // events completed before that point are added, and the reader is then
  // unusable.
  Error Feed(std::string_view bytes, SseEvents& events);
  // The same, each event's data in a string of its own.
  Error Feed(std::string_view bytes, std::vector<std::string>& events);

 private:
  // Feed's work; the data of an event still under way may be left in
  // `bytes` (data_view_).
  Error Split(std::string_view bytes, SseEvents& events);
  // One whole line, without its line end; `in_bytes`: it lies in the bytes
  // being fed (not in line_), so its data may be used where it is.
  void EndLine(std::string_view line, bool in_bytes, SseEvents& events);
  // The data gathered for the event under way.
  std::string_view Data() const { return data_in_bytes_ ? data_view_ : std::string_view(data_); }

  std::size_t max_event_bytes_;
  std::string line_;  // the start of a line that the last read cut off
  // An event's data is copied only when it has several lines or outlives
  // the read: a single line in the bytes fed is data_view_ till dispatched.
  std::string data_;
  std::string_view data_view_;
  bool data_in_bytes_ = false;  // the data is data_view_, not data_
  bool has_data_ = false;       // a data field was seen (its value may be empty)
  bool after_cr_ = false;       // the last byte was "\r": a following "\n" belongs to it
  bool at_start_ = true;        // nothing consumed yet (a leading BOM is skipped)
  std::size_t bom_seen_ = 0;
};

}  // namespace brinmoor::gemini
