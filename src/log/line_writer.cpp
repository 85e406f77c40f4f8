#include "log/line_writer.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brinmoor::log {

// The hand-off between writers and the reader: a writer offers its bytes and
// waits until the reader has taken them; nothing is queued.
struct LineWriter::Channel {
  std::mutex write_mu;  // one write at a time, taken whole
  std::mutex mu;
  std::condition_variable cv;
  std::string_view offered;
  bool has_offer = false;
  bool closed = false;
  bool quiet = false;  // closed by the destructor: end without a record
  std::string close_reason;
  std::thread reader;
};

namespace {

const Error kClosedPipe("io: read/write on closed pipe");

}  // namespace

LineWriter::LineWriter(const log::Tag& tag, LogLevel level) : channel_(std::make_shared<Channel>()) {
  channel_->reader = std::thread([ch = channel_, tag, level] {
    std::string line;  // bytes since the last line feed
    std::vector<std::string> lines;
    while (true) {
      lines.clear();
      {
        std::unique_lock lock(ch->mu);
        ch->cv.wait(lock, [&] { return ch->has_offer || ch->closed; });
        if (ch->closed) break;
        std::string_view bytes = ch->offered;
        for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(nl + 1)) {
          line.append(bytes.substr(0, nl));
          lines.push_back(std::exchange(line, {}));
        }
        line.append(bytes);
        ch->has_offer = false;
      }
      ch->cv.notify_all();  // the writer may return: every byte is taken
      for (const auto& text : lines) tag.Logf(level, "%s", text);
    }
    bool quiet;
    std::string reason;
    {
      std::lock_guard lock(ch->mu);
      quiet = ch->quiet;
      reason = ch->close_reason;
    }
    if (!quiet) tag.GetLogger()->Tag("log").Errf("LogWriter read error: %v", reason);
  });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(channel_->mu);
    if (!channel_->closed) {
      channel_->closed = true;
      channel_->quiet = true;
    }
  }
  channel_->cv.notify_all();
  if (channel_->reader.joinable()) channel_->reader.join();
}

Result<std::size_t> LineWriter::Write(std::string_view bytes) {
  Channel& ch = *channel_;
  std::lock_guard one_at_a_time(ch.write_mu);
  std::unique_lock lock(ch.mu);
  if (ch.closed) return kClosedPipe;
  if (bytes.empty()) return std::size_t{0};
  ch.offered = bytes;
  ch.has_offer = true;
  ch.cv.notify_all();
  ch.cv.wait(lock, [&] { return !ch.has_offer || ch.closed; });
  if (ch.has_offer) {  // closed before the reader took the bytes
    ch.has_offer = false;
    return kClosedPipe;
  }
  return bytes.size();
}

void LineWriter::Close() { CloseWithError(Error()); }

void LineWriter::CloseWithError(const Error& reason) {
  {
    std::lock_guard lock(channel_->mu);
    if (channel_->closed) return;
    channel_->closed = true;
    channel_->close_reason = reason ? reason.message() : "EOF";
  }
  channel_->cv.notify_all();
}

std::shared_ptr<LineWriter> LogWriter(const log::Tag& tag, LogLevel level) {
  return std::make_shared<LineWriter>(tag, level);
}

}  // namespace brinmoor::log
