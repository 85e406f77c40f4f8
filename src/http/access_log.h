// The access-log layer: times each request that runs the middleware chain and
// writes one line per request, made by a formatter, to a Sink.
//
// Threads: the layer runs on each request's strand; the formatter and the
// output are called from any io thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/sink.h"
#include "http/context.h"

namespace brinmoor::http {

// What the formatter gets for one request.
struct LogFormatterParams {
  const Context::Request* Request = nullptr;
  std::chrono::system_clock::time_point TimeStamp;  // when the chain returned
  int StatusCode = 0;                               // 200 when none was set
  std::chrono::nanoseconds Latency{0};
  std::string ClientIP;
  std::string Method;
  std::string Path;          // decoded path, then "?" and the raw query when not empty
  std::string ErrorMessage;  // "Error #01: <text>\n" per private error, or empty
  std::size_t BodySize = 0;
};

using LogFormatter = std::function<std::string(const LogFormatterParams&)>;

struct LoggerConfig {
  LogFormatter formatter;               // required
  std::shared_ptr<Sink> output;         // DefaultWriter() when null (taken at creation)
  std::vector<std::string> skip_paths;  // decoded paths that get no line
};

// The private errors as "Error #%02d: %s\n", numbered from 1.
std::string ErrorMessage(const std::vector<std::string>& errors);

// The access-log layer: runs the rest of the chain, then writes the
// formatter's line to the output in one write (failures ignored).
Middleware LoggerWithConfig(LoggerConfig config);

}  // namespace brinmoor::http
