// Reads one HTTP/1.1 response as its bytes arrive: the head, then a chunked,
// sized or close-delimited body, cut into server-sent events. It owns no
// socket, so it can be fed from anywhere; one reader per connection, on the
// load client's single thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bench {

class ResponseReader {
 public:
  enum class State { kHead, kBody, kDone, kError };

  // Called with the data of each complete event (its "data:" lines joined).
  using EventFn = std::function<void(std::string_view data)>;

  explicit ResponseReader(EventFn on_event) : on_event_(std::move(on_event)) {}
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Starts over for the next response on a kept-alive connection.
  void Reset();

  // Consumes bytes; afterwards state() tells whether the response is whole.
  // Bytes past the end of the response are an error (no pipelining here).
  void Feed(const char* data, std::size_t size);

  // The peer closed: ends a close-delimited body, else the response is cut.
  void Eof();

  State state() const { return state_; }
  int status() const { return status_; }
  bool keep_alive() const { return keep_alive_; }
  const std::string& error() const { return error_; }

 private:
  enum class Framing { kChunked, kLength, kClose };
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer };

  void ParseHead(std::string_view head);
  void FeedBody(const char* data, std::size_t size);
  void FeedChunked(const char* data, std::size_t size);
  void FeedEvents(const char* data, std::size_t size);
  void EndLine(std::string_view line);
  void Finish();
  void Fail(std::string why);

  EventFn on_event_;
  State state_ = State::kHead;
  std::string head_;
  int status_ = 0;
  bool keep_alive_ = true;
  Framing framing_ = Framing::kClose;
  std::uint64_t remaining_ = 0;  // body bytes (sized) or chunk bytes left
  ChunkState chunk_state_ = ChunkState::kSize;
  std::string chunk_line_;
  std::string line_;  // the event line read so far
  std::string data_;  // the event's data so far
  bool has_data_ = false;
  std::string error_;
};

}  // namespace bench
