/*
 * Wraps the rest of a request's chain with a timer, then turns the finished response's state into
 * parameters for the configured formatter. Status, size and errors are read only after the chain
 * returns, since they can change while it runs. One immutable configuration serves every request
 * through the layer.
 */
#include "http/access_log.h"

#include <algorithm>

#include "base/format.h"
#include "http/mode.h"

namespace brinmoor::http {

std::string ErrorMessage(const std::vector<std::string>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) out += Sprintf("Error #%02d: %s\n", i + 1, errors[i]);
  return out;
}

Middleware LoggerWithConfig(LoggerConfig config) {
  if (!config.output) config.output = DefaultWriter();
  auto shared = std::make_shared<const LoggerConfig>(std::move(config));
  return [shared](Context& c, Next next) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    // The path and query as received: a Context never changes them, so they
    // are read after the chain, without a copy taken now.
    const std::string& path = c.Path();
    const std::string& raw_query = c.RawQuery();

    // An exception from the chain leaves this coroutine here, so such a request gets no line.
    co_await next();

    const auto& skip = shared->skip_paths;
    // The match is exact and ignores the query: skipping /health covers /health?x=1 but not
    // /health/.
    if (!skip.empty() && std::find(skip.begin(), skip.end(), path) != skip.end()) co_return;
    LogFormatterParams p;
    p.Request = &c.Req();
    p.TimeStamp = std::chrono::system_clock::now();
    p.Latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    p.ClientIP = c.ClientIP();
    p.Method = std::string(c.Method());
    p.StatusCode = c.StatusCode();
    p.ErrorMessage = ErrorMessage(c.Errors());
    p.BodySize = c.BodySize();
    p.Path.reserve(path.size() + (raw_query.empty() ? 0 : 1 + raw_query.size()));
    p.Path.append(path);
    if (!raw_query.empty()) p.Path.append("?").append(raw_query);
    (void)shared->output->Write(shared->formatter(p));
  };
}

}  // namespace brinmoor::http
