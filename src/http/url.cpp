/*
 * Splits request targets and escapes text for URLs and HTML, without shared state. ParseTarget
 * reduces the absolute form to what follows the authority, cuts off the query, and only then
 * decodes the path. EscapePath goes the other way for a decoded path, and HtmlEscape is
 * independent of both.
 */
#include "http/url.h"

#include <cctype>

#include <boost/url/pct_string_view.hpp>

#include "base/format.h"

namespace brinmoor::http {
namespace {

Result<std::string> Decode(std::string_view raw) {
  auto pct = boost::urls::make_pct_string_view(raw);
  if (pct.has_error()) return Errorf("invalid URL escape in %q", raw);
  return pct->decode();
}

// The cast matters: isalnum is undefined for a negative char.
bool IsSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

}  // namespace

Result<Target> ParseTarget(std::string_view target) {
  if (target == "*") return Target{"*", ""};
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: scheme "://" authority, then the path.
    const size_t colon = rest.find("://");
    // The order of the tests keeps rest[0] valid: an empty target has no "://" and stops before it
    // is read.
    if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(rest[0]))) {
      return Errorf("invalid request target %q", target);
    }
    for (char c : rest.substr(0, colon)) {
      if (!IsSchemeChar(c)) return Errorf("invalid request target %q", target);
    }
    rest.remove_prefix(colon + 3);
    const size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  Target t;
  std::string_view raw_path = rest;
  // Split before decoding, so that an escaped "?" stays in the path: "/a%3Fb?x=1" gives path
  // "/a?b" and query "x=1".
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_path = rest.substr(0, q);
    t.raw_query = std::string(rest.substr(q + 1));
  }
  auto path = Decode(raw_path);
  if (!path) return path.error();
  t.path = std::move(*path);
  return t;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not in the kept set, so a literal one becomes "%25" and decoding the result gives the
    // path back.
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the "&" of an entity just written is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace brinmoor::http
