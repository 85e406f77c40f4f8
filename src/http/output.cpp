/*
 * Writes bytes to standard output or standard error through one small class, looping until
 * everything is out or write fails.
 */
#include "http/output.h"

#include <unistd.h>

#include <cerrno>

namespace brinmoor::http {
namespace {

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno(errno, "write", fd_ == STDOUT_FILENO ? "/dev/stdout" : "/dev/stderr");
      // After a short write, say 3 of 10 bytes, the next round sends the remaining 7.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<Output> StdoutOutput() {
  // Never deleted, so the output still works while static objects are destroyed at exit.
  static const auto* out = new std::shared_ptr<Output>(std::make_shared<FdOutput>(STDOUT_FILENO));
  return *out;
}

std::shared_ptr<Output> StderrOutput() {
  static const auto* out = new std::shared_ptr<Output>(std::make_shared<FdOutput>(STDERR_FILENO));
  return *out;
}

}  // namespace brinmoor::http
