// The line writer: a Sink that turns what is written to it into log
// records, one per line feed, under one tag and level. Writes are taken whole,
// one after the other, so the bytes of two writes never mix; bytes after the
// last line feed wait for a later one. Nothing is queued: the writing thread
// itself writes the records of the lines its bytes complete, in order, before
// Write returns, so an output that blocks holds up this writer and, behind
// it, every other one.
//
// Threads: Write and Close from any thread; one at a time is let in. The
// tag's logger must outlive the writer.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"

namespace brinmoor::log {

class LineWriter final : public Sink {
 public:
  // Use LogWriter.
  LineWriter(const log::Tag& tag, LogLevel level);
  // Ends quietly: no record, an unfinished line is dropped.
  ~LineWriter() override = default;
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Takes all of `bytes` and writes a record for each line they complete;
  // fails with "io: read/write on closed pipe" once the writer is closed.
  Error Write(std::string_view bytes) override;

  // Closes the writing end: writes the ERR record "LogWriter read error: EOF"
  // under tag "log" (made now, on the tag's logger) and drops any unfinished
  // line. Later writes fail. A second close does nothing.
  void Close();
  // Close, with `reason`'s text in place of "EOF".
  void CloseWithError(const Error& reason);

 private:
  const log::Tag tag_;
  const LogLevel level_;
  std::mutex mu_;     // one write at a time, taken whole; records in the order taken
  std::string line_;  // bytes since the last line feed
  bool closed_ = false;
};

// A new line writer for `tag` at `level`.
std::shared_ptr<LineWriter> LogWriter(const log::Tag& tag, LogLevel level);

}  // namespace brinmoor::log
