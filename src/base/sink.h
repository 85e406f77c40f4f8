// Sink: where the service's text goes (log records, the HTTP framework's
// access lines and recovery reports). Implementations take each Write whole,
// never mixed with another thread's call, and may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace brinmoor {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of `bytes` or gives the failure.
  virtual Error Write(std::string_view bytes) = 0;
};

// Standard output and standard error, one write(2) per call (repeated only on
// a short or interrupted write). Live until the process ends.
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

// Writes all of `bytes` to `fd` as the sinks above do; on failure, the error
// "write <name>: <reason>". The descriptor is the caller's.
Error WriteAll(int fd, std::string_view bytes, std::string_view name);

}  // namespace brinmoor
