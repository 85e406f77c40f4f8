// Output: a byte sink the framework writes its default output, access lines
// and recovery reports to. Implementations take each Write whole (never mixed
// with another thread's call) and may be called from any io thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace brinmoor::http {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `bytes` or gives the failure.
  virtual Error Write(std::string_view bytes) = 0;
};

// Standard output and standard error, one write(2) per call (repeated only on
// a short write).
std::shared_ptr<Output> StdoutOutput();
std::shared_ptr<Output> StderrOutput();

}  // namespace brinmoor::http
