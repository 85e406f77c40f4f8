/*
 * Routes the HTTP framework's messages into the log and formats its access lines. SetupWeb1
 * installs the print hooks and the default writer; SetupWeb2 then hands that writer and
 * FormatAccessLine to the access-log layer, so the order matters. FormatAccessLine puts one line
 * together per request, with helpers that colour the status, escape the path, pad columns and
 * shorten the latency.
 */
#include "server/web_log.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "http/mode.h"
#include "log/line_writer.h"
#include "log/logger.h"

namespace brinmoor::server {
namespace {

// v / 10^digits with its fraction, trailing zeros (and a bare point) left out.
std::string WithFraction(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::string frac = std::to_string(v % scale);
  // Restores the leading zeros that to_string drops. For v = 1005000 and digits = 6 the remainder
  // 5000 becomes "005000", then "005", giving "1.005"; without the padding it would read "1.5".
  frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out.append(".").append(frac);
  return out;
}

std::string_view StatusColor(int code) {
  if (code >= 200 && code < 300) return "\x1b[01;32m";
  if (code >= 300 && code < 400) return "\x1b[01;33m";
  if (code >= 400) return "\x1b[01;31m";
  return "\x1b[0m";
}

// The request's path with control characters and line separators (U+0085,
// U+2028, U+2029) percent-escaped ("%0A", "%E2%80%A8"), the form a path
// takes on the wire: a decoded "%0a" must not start a record of its own, nor
// an ESC reach the operator's terminal.
void AppendPath(std::string& line, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [&line](unsigned char c) {
    line.push_back('%');
    line.push_back(kHex[c >> 4]);
    line.push_back(kHex[c & 15]);
  };
  for (std::size_t i = 0; i < path.size();) {
    // Unsigned, since a plain char may be signed: a byte from 0x80 up would then be negative and
    // pass the c < 0x20 test below.
    const auto c = static_cast<unsigned char>(path[i]);
    if (const std::size_t n = c >= 0x80 ? LineSeparatorBytes(path.substr(i)) : 0; n != 0) {
      // This loop moves i past the whole separator itself, hence the continue that skips the ++i
      // below. Other non-ASCII bytes are copied as they are.
      for (std::size_t end = i + n; i < end; ++i) escape(static_cast<unsigned char>(path[i]));
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else {
      line.push_back(static_cast<char>(c));
    }
    ++i;
  }
}

// `text`, then blanks up to `width` bytes (as "%-15s" pads).
void AppendPadded(std::string& line, std::string_view text, std::size_t width) {
  line.append(text);
  if (text.size() < width) line.append(width - text.size(), ' ');
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Through unsigned arithmetic, so that the most negative value is safe.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative) u = ~u + 1;
  std::string out;
  if (u == 0) {
    out = "0s";
  } else if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = WithFraction(u, 3) + "\u00b5s";
  } else if (u < 1'000'000'000) {
    out = WithFraction(u, 6) + "ms";
  } else {
    const std::uint64_t seconds = u / 1'000'000'000;
    // The seconds within the minute go back to nanoseconds so that they share one fraction: 61.5 s
    // gives 1'500'000'000, so "1.5s", and then "1m1.5s".
    std::string s = WithFraction(seconds % 60 * 1'000'000'000 + u % 1'000'000'000, 9) + "s";
    const std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      s = std::to_string(minutes % 60) + "m" + s;
      // Minutes stay even at zero once there are hours: 3600 s grows from "0s" to "0m0s" to
      // "1h0m0s".
      if (minutes / 60 > 0) s = std::to_string(minutes / 60) + "h" + s;
    }
    out = std::move(s);
  }
  return negative ? "-" + out : out;
}

std::string FormatAccessLine(const http::LogFormatterParams& p) {
  // Stays empty when there is no request or no such header, which leaves "ua=" with nothing after
  // it.
  std::string_view user_agent;
  if (p.Request != nullptr) {
    auto it = p.Request->find(boost::beast::http::field::user_agent);
    if (it != p.Request->end()) user_agent = it->value();
  }
  std::string line;
  line.reserve(96 + p.ClientIP.size() + p.Method.size() + p.Path.size() + user_agent.size() + p.ErrorMessage.size());
  AppendPadded(line, p.ClientIP, 15);
  line.append(" ").append(StatusColor(p.StatusCode));
  char status[16];
  line.append(status, std::to_chars(status, status + sizeof status, p.StatusCode).ptr).append(log::kReset);
  line.append(" ");
  AppendPadded(line, p.Method, 6);
  line.append(" ");
  AppendPath(line, p.Path);
  line.append(" t=").append(DurationString(p.Latency));
  line.append(" ua=").append(EscapeControls(user_agent));
  line.append(" msg=").append(p.ErrorMessage);
  line.append("\n");
  return line;
}

void SetupWeb1() {
  http::SetDebugPrintHook([tag = log::T("web")](std::string_view message) { tag.Wrnf("%s", message); });
  http::SetErrorPrintHook([tag = log::T("web")](std::string_view message) { tag.Errf("%s", EscapeControls(message)); });
  http::SetDefaultWriter(log::LogWriter(log::T("http"), log::INF));
}

void SetupWeb2(http::Engine& engine) {
  // DefaultWriter() is read at this moment, so a writer set later would not reach this layer.
  engine.Use(
      http::LoggerWithConfig({.formatter = FormatAccessLine, .output = http::DefaultWriter(), .skip_paths = {}}));
}

}  // namespace brinmoor::server
