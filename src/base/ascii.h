// ASCII text helpers for protocol tokens (header names, media types), which
// compare without regard to letter case, and for the blanks around list
// items. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brinmoor {

// True when `a` and `b` are equal with ASCII letters folded to lower case.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `s` with ASCII letters in lower case; every other byte as it is.
inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The blanks that HTTP allows around list items and values: space and tab.
inline constexpr std::string_view kBlanks = " \t";
// White space as C's isspace sees it: also line ends, vertical tab and form feed.
inline constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

// `s` without the bytes of `chars` at its start and end.
constexpr std::string_view Trim(std::string_view s, std::string_view chars = kBlanks) {
  const std::size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// The media type of a Content-Type value: what comes before its parameters,
// without the blanks around it ("text/html" of " text/html ; charset=utf-8").
constexpr std::string_view MediaType(std::string_view content_type) {
  return Trim(content_type.substr(0, content_type.find(';')));
}

}  // namespace brinmoor
