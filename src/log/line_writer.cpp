#include "log/line_writer.h"

#include "base/clear_keeping.h"

namespace brinmoor::log {

namespace {

const Error kClosedPipe("io: read/write on closed pipe");

// A line longer than this does not keep its buffer for the lines after it.
constexpr std::size_t kKeptLineCapacity = 4096;

}  // namespace

LineWriter::LineWriter(const log::Tag& tag, LogLevel level) : tag_(tag), level_(level) {}

Error LineWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return kClosedPipe;
  std::string_view rest = bytes;
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    if (line_.empty()) {
      // The whole line is in this write: no need to gather it first.
      tag_.Log(level_, rest.substr(0, nl));
      continue;
    }
    line_.append(rest.substr(0, nl));
    tag_.Log(level_, line_);
    ClearKeeping(line_, kKeptLineCapacity);
  }
  line_.append(rest);
  return {};
}

void LineWriter::Close() { CloseWithError(Error()); }

void LineWriter::CloseWithError(const Error& reason) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  line_ = std::string();
  tag_.GetLogger()->Tag("log").Errf("LogWriter read error: %v", reason ? reason.message() : std::string("EOF"));
}

std::shared_ptr<LineWriter> LogWriter(const log::Tag& tag, LogLevel level) {
  return std::make_shared<LineWriter>(tag, level);
}

}  // namespace brinmoor::log
