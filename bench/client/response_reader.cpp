/*
 * Turns the bytes of a response into events, wherever the reads happen to cut them. Feed() gathers
 * the head, ParseHead() picks the framing, and FeedBody() passes the body, freed of chunk marks if
 * it has them, to FeedEvents(), which cuts it into lines for EndLine(). Partial heads, chunk
 * lines, event lines and events stay in members between calls, so Reset() must run before the next
 * response. An error is final until then.
 */
#include "response_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace bench {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

void ResponseReader::Reset() {
  state_ = State::kHead;
  head_.clear();
  status_ = 0;
  keep_alive_ = true;
  framing_ = Framing::kClose;
  remaining_ = 0;
  chunk_state_ = ChunkState::kSize;
  chunk_line_.clear();
  line_.clear();
  data_.clear();
  has_data_ = false;
  error_.clear();
}

// The first reason is kept; a later failure does not replace it. A finished response can still
// turn into a failed one.
void ResponseReader::Fail(std::string why) {
  if (state_ == State::kError) return;
  state_ = State::kError;
  error_ = std::move(why);
}

void ResponseReader::Feed(const char* data, std::size_t size) {
  if (size == 0) return;
  if (state_ == State::kHead) {
    // The blank line may be split between two reads, so the search backs up three bytes: with 100
    // bytes held it starts at 97, which finds "\r\n\r" followed by a new "\n".
    const std::size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
    head_.append(data, size);
    const std::size_t end = head_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (head_.size() > 64 * 1024) Fail("response head too large");
      return;
    }
    const std::size_t body_start = end + 4;
    // How much of this read belonged to the head. With 90 bytes held, 50 new ones and the body
    // starting at 100, 10 are consumed and 40 are body.
    const std::size_t consumed = body_start - (head_.size() - size);
    ParseHead(std::string_view(head_).substr(0, end));
    if (state_ != State::kBody) return;
    data += consumed;
    size -= consumed;
    // An empty body must be finished here, since no further bytes may come to trigger it.
    if (framing_ == Framing::kLength && remaining_ == 0) Finish();
  }
  if (state_ == State::kBody) {
    FeedBody(data, size);
  } else if (state_ == State::kDone && size > 0) {
    Fail("bytes after the end of the response");
  }
}

// Only a close-delimited body may end this way. After a finished response the close changes
// nothing; in the head, or in a sized or chunked body, it is an error.
void ResponseReader::Eof() {
  if (state_ == State::kBody && framing_ == Framing::kClose) {
    keep_alive_ = false;
    Finish();
    return;
  }
  if (state_ != State::kDone) Fail("connection closed before the end of the response");
}

void ResponseReader::ParseHead(std::string_view head) {
  // "HTTP/1.1 200 OK"
  const std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // Twelve characters reach to the end of the status code, as in "HTTP/1.1 200": nine before the
  // code and three digits.
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return Fail("bad status line");
  const bool http10 = status_line.substr(0, 8) == "HTTP/1.0";
  keep_alive_ = !http10;
  auto [p, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, status_);
  if (ec != std::errc()) return Fail("bad status code");

  framing_ = Framing::kClose;
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view field = head.substr(pos, next - pos);
    pos = next + 2;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(field.substr(0, colon));
    const std::string_view value = Trim(field.substr(colon + 1));
    // Chunked wins over a length whichever comes first: it replaces the framing here, and the next
    // branch skips a later length. A length already stored does no harm, because the first chunk
    // size overwrites it.
    if (EqualsIgnoreCase(name, "transfer-encoding") && EqualsIgnoreCase(value, "chunked")) {
      framing_ = Framing::kChunked;
    } else if (EqualsIgnoreCase(name, "content-length") && framing_ != Framing::kChunked) {
      framing_ = Framing::kLength;
      auto [q, lec] = std::from_chars(value.data(), value.data() + value.size(), remaining_);
      if (lec != std::errc()) return Fail("bad content-length");
    } else if (EqualsIgnoreCase(name, "connection")) {
      if (EqualsIgnoreCase(value, "close")) keep_alive_ = false;
      if (EqualsIgnoreCase(value, "keep-alive")) keep_alive_ = true;
    }
  }
  // The end of such a body is the end of the connection, so no header can keep it alive.
  if (framing_ == Framing::kClose) keep_alive_ = false;
  state_ = State::kBody;
}

void ResponseReader::FeedBody(const char* data, std::size_t size) {
  switch (framing_) {
    case Framing::kChunked: FeedChunked(data, size); return;
    case Framing::kLength: {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
      FeedEvents(data, take);
      remaining_ -= take;
      if (remaining_ == 0) Finish();
      // Comes after the events were delivered and the response finished, so surplus bytes spoil
      // the result but lose no event.
      if (take < size) Fail("bytes after the end of the response");
      return;
    }
    case Framing::kClose: FeedEvents(data, size); return;
  }
}

// Walks the chunk states until the input is used up or the response ends. Given "5\r\nhel" and
// then "lo\r\n", the first call reads size 5 and passes on "hel", leaving 2; the second passes on
// "lo" and reads the line end that must follow a chunk.
void ResponseReader::FeedChunked(const char* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size && state_ == State::kBody) {
    switch (chunk_state_) {
      case ChunkState::kSize:
      case ChunkState::kDataEnd:
      case ChunkState::kTrailer: {
        const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
        const std::size_t stop = nl ? static_cast<std::size_t>(nl - data) : size;
        chunk_line_.append(data + i, stop - i);
        i = stop;
        // An incomplete line stays in chunk_line_ for the next call; the index is at the end, so
        // the loop stops.
        if (!nl) break;
        ++i;
        std::string_view line = chunk_line_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (chunk_state_ == ChunkState::kDataEnd) {
          if (!line.empty()) return Fail("chunk not followed by CRLF");
          chunk_state_ = ChunkState::kSize;
        } else if (chunk_state_ == ChunkState::kTrailer) {
          // Trailer fields are skipped; the blank line after them ends the response.
          if (line.empty()) {
            Finish();
            if (i < size) Fail("bytes after the end of the response");
            return;
          }
        } else {
          // Chunk extensions after a semicolon are dropped, and the rest is hexadecimal: "1a;x=1"
          // means 26 bytes.
          const std::size_t semi = line.find(';');
          if (semi != std::string_view::npos) line = line.substr(0, semi);
          line = Trim(line);
          auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), remaining_, 16);
          if (ec != std::errc() || p != line.data() + line.size()) return Fail("bad chunk size");
          chunk_state_ = remaining_ == 0 ? ChunkState::kTrailer : ChunkState::kData;
        }
        chunk_line_.clear();
        break;
      }
      case ChunkState::kData: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - i));
        FeedEvents(data + i, take);
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) chunk_state_ = ChunkState::kDataEnd;
        break;
      }
    }
  }
}

void ResponseReader::FeedEvents(const char* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
    if (!nl) {
      line_.append(data + i, size - i);
      return;
    }
    const std::size_t stop = static_cast<std::size_t>(nl - data);
    // A line that lies wholly in this read is passed on without a copy; only one begun in an
    // earlier read, or an earlier chunk, is joined in line_.
    if (line_.empty()) {
      EndLine(std::string_view(data + i, stop - i));
    } else {
      line_.append(data + i, stop - i);
      EndLine(line_);
      line_.clear();
    }
    i = stop + 1;
  }
}

// Builds one event from its lines: "data: a", "data: b" and a blank line deliver "a\nb". At most
// one space after the colon is dropped. The flag, not the text, tells whether there is an event,
// so a bare "data:" delivers an empty one while a blank line alone delivers nothing.
void ResponseReader::EndLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    if (has_data_) on_event_(data_);
    data_.clear();
    has_data_ = false;
    return;
  }
  if (line.substr(0, 5) != "data:") return;  // comments, ids, event names: not used here
  line.remove_prefix(5);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (has_data_) data_ += '\n';
  data_.append(line);
  has_data_ = true;
}

void ResponseReader::Finish() {
  // The last event may end with the body instead of a blank line.
  if (!line_.empty()) {
    std::string last = std::move(line_);
    line_.clear();
    EndLine(last);
  }
  // If the leftover line was just "\r", EndLine() has already delivered the event and cleared the
  // flag, so it is not delivered twice.
  if (has_data_) on_event_(data_);
  data_.clear();
  has_data_ = false;
  state_ = State::kDone;
}

}  // namespace bench
