// The line writer: a byte sink that turns what is written to it into log
// records, one per line feed, under one tag and level. Writes are handed to a
// single background reader without a buffer of their own: a write returns
// once the reader has taken its last byte, and writes from several threads
// are taken whole, one after the other, so their bytes never mix. Bytes after
// the last line feed wait for a later one.
//
// Threads: Write and Close from any thread. The reader thread is the only one
// that writes this tag's records. The tag's logger must outlive the writer.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"

namespace brinmoor::log {

class LineWriter {
 public:
  // Starts the reader; use LogWriter.
  LineWriter(const log::Tag& tag, LogLevel level);
  // Ends the reader quietly (no record; an unfinished line is dropped) and
  // waits for it.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Gives bytes.size() once the reader has taken them all, or the error
  // "io: read/write on closed pipe" once the writer is closed.
  Result<std::size_t> Write(std::string_view bytes);

  // Closes the writing end: the reader sees end of stream and writes the ERR
  // record "LogWriter read error: EOF" under tag "log", dropping any
  // unfinished line. Later writes fail.
  void Close();
  // Close, with `reason`'s text in place of "EOF".
  void CloseWithError(const Error& reason);

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
};

// A new line writer for `tag` at `level`, its reader running.
std::shared_ptr<LineWriter> LogWriter(const log::Tag& tag, LogLevel level);

}  // namespace brinmoor::log
