// The HTTP framework wired into the log (here, where both are known, so that
// neither the logger nor the framework depends on the other): its debug
// messages become WRN records under "web", its default output and so every
// access line become INF records under "http", and the access line has this
// service's own form:
//
//   <client %-15s> <status in colour> <method %-6s> <path> t=<latency> ua=<user agent> msg=<errors>\n
//
// SetupWeb1 and SetupWeb2 run once, on the start-up thread; the formatter
// runs on io threads.
#pragma once

#include <chrono>
#include <string>

#include "http/access_log.h"
#include "http/engine.h"

namespace brinmoor::server {

// A latency in the access line's form: the largest unit that keeps the whole
// part above zero, its fraction without trailing zeros ("0s", "950ns",
// "1.5µs", "2ms", "83.4021ms", "1m1.5s", "1h0m0s"). Operators' existing log
// parsers read this form, so it stays exactly so.
std::string DurationString(std::chrono::nanoseconds d);

// The access line of one request (the layout above, ending in a line feed).
std::string FormatAccessLine(const http::LogFormatterParams& p);

// Debug messages -> T("web").Wrnf; contained failures -> T("web").Errf;
// default output -> a line writer of T("http") at INF. Call after log::Setup,
// before creating the engine.
void SetupWeb1();

// Installs the access-log layer with FormatAccessLine, no path exempted, and
// the default output as it is now. Call once, after SetupWeb1.
void SetupWeb2(http::Engine& engine);

}  // namespace brinmoor::server
