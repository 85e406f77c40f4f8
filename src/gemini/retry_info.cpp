/*
 * Turns a server's requested wait, given as a header value or a JSON error body, into
 * milliseconds. The two public functions only isolate the number's text; DecimalSeconds converts
 * it and checks its range for both, so they share one upper limit. Text that fails a check gives
 * nullopt, not a zero wait.
 */
#include "gemini/retry_info.h"

#include <charconv>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace brinmoor::gemini {

namespace {

namespace bj = boost::json;

// A day: past any wait worth keeping an exchange open for, and far from
// overflowing a clock's arithmetic.
constexpr double kMaxSeconds = 24 * 3600;

// Seconds as a decimal number ("1", "1.5") into milliseconds.
std::optional<std::chrono::milliseconds> DecimalSeconds(std::string_view text) {
  // Without the sign check, "-0" would pass the range test below as zero.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must fill the whole text, so "1.5x" fails; !(seconds >= 0) also refuses a parsed
  // NaN.
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds >= 0) || seconds > kMaxSeconds) {
    return std::nullopt;
  }
  // Adding 0.5 before the cut rounds to the nearest millisecond: "1.0006" becomes 1001.1, then
  // 1001.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::chrono::milliseconds> RetryAfterField(std::string_view value) {
  value = Trimmed(value);
  // An empty value passes this loop and is refused by DecimalSeconds.
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;  // delta-seconds only
  }
  return DecimalSeconds(value);
}

std::optional<std::chrono::milliseconds> RetryInfoDelay(std::string_view body) {
  bj::error_code ec;
  const bj::value doc = bj::parse(body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const bj::value* details = doc.get_object().if_contains("error");
  details = details && details->is_object() ? details->get_object().if_contains("details") : nullptr;
  if (details == nullptr || !details->is_array()) return std::nullopt;
  for (const bj::value& detail : details->get_array()) {
    if (!detail.is_object()) continue;
    const bj::object& d = detail.get_object();
    const bj::value* type = d.if_contains("@type");
    // Compared by suffix, so a type URL prefix before the name is accepted.
    if (type == nullptr || !type->is_string() ||
        !std::string_view(type->get_string()).ends_with("google.rpc.RetryInfo"))
      continue;
    const bj::value* delay = d.if_contains("retryDelay");
    // The first RetryInfo decides: if its delay is unusable, later details are not tried.
    if (delay == nullptr || !delay->is_string()) return std::nullopt;
    std::string_view text = delay->get_string();
    if (!text.ends_with('s')) return std::nullopt;
    text.remove_suffix(1);
    return DecimalSeconds(text);
  }
  return std::nullopt;
}

}  // namespace brinmoor::gemini
