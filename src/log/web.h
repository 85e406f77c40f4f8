// The HTTP framework's output in the log: its debug messages become WRN
// records under "web", its default output and so every access line become
// INF records under "http", and the access line has this service's own form:
//
//   <client %-15s> <status in colour> <method %-6s> <path> t=<latency> ua=<user agent> msg=<errors>\n
//
// SetupWeb1 and SetupWeb2 run once, on the start-up thread; the formatter
// runs on io threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/access_log.h"
#include "http/engine.h"
#include "http/mode.h"
#include "log/line_writer.h"
#include "log/logger.h"

namespace brinmoor::log {

// A latency as Go's time.Duration writes it: "0s", "950ns", "1.5µs", "2ms",
// "83.4021ms", "1m1.5s", "1h0m0s".
std::string DurationString(std::chrono::nanoseconds d);

// The access line of one request (the layout above, ending in a line feed).
std::string FormatAccessLine(const http::LogFormatterParams& p);

// Debug messages -> T("web").Wrnf; contained failures -> T("web").Errf; default output -> a line writer of
// T("http") at INF. Call after Setup, before creating the engine.
// (Inline, like SetupWeb2, so that the log library does not link the framework.)
inline void SetupWeb1() {
  http::SetDebugPrintHook([tag = T("web")](std::string_view message) { tag.Wrnf("%s", message); });
  http::SetErrorPrintHook([tag = T("web")](std::string_view message) { tag.Errf("%s", EscapeControls(message)); });
  http::SetDefaultWriter(LogWriter(T("http"), INF));
}

// Installs the access-log layer with FormatAccessLine, no path exempted, and
// the default output as it is now. Call once, after SetupWeb1.
inline void SetupWeb2(http::Engine& engine) {
  engine.Use(http::LoggerWithConfig({.formatter = FormatAccessLine, .output = http::DefaultWriter(), .skip_paths = {}}));
}

}  // namespace brinmoor::log
