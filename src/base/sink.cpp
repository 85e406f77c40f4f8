/*
 * Sends whole texts to file descriptors. Both standard sinks are FdSink objects made on first use,
 * and their Write hands over to WriteAll, which loops until every byte is out or an error occurs.
 */
#include "base/sink.h"

#include <unistd.h>

#include <cerrno>

namespace brinmoor {
namespace {

class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string_view name) : fd_(fd), name_(name) {}
  Error Write(std::string_view bytes) override { return WriteAll(fd_, bytes, name_); }

 private:
  int fd_;
  // A view, so the name must outlive the sink; the two below are literals.
  std::string_view name_;
};

}  // namespace

Error WriteAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "write", name);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Never destroyed: loggers and middleware may write while the process exits.
std::shared_ptr<Sink> StdoutSink() {
  static const auto* sink = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout"));
  return *sink;
}

std::shared_ptr<Sink> StderrSink() {
  static const auto* sink = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr"));
  return *sink;
}

}  // namespace brinmoor
