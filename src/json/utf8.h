// UTF-8 as the service reads and writes it: a byte sequence is valid exactly
// when it is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF); each byte of anything else stands for U+FFFD, as
// the audit files already on disk show it.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brinmoor::json {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// The length (1 to 4) of the valid sequence that starts at s[i], or 0 when
// s[i] starts none. Requires i < s.size(). Inline: the encoder calls it for
// every non-ASCII character.
inline std::size_t ValidSequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto in_range = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (in_range(c, 0xC2, 0xDF)) {
    n = 2;
  } else if (in_range(c, 0xE0, 0xEF)) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (in_range(c, 0xF0, 0xF4)) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  if (!in_range(at(i + 1), lo, hi)) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (!in_range(at(i + k), 0x80, 0xBF)) return 0;
  }
  return n;
}

// Appends `s`, with every byte that is not part of valid UTF-8 replaced by
// U+FFFD (one replacement per byte).
void AppendValidUtf8(std::string& out, std::string_view s);

}  // namespace brinmoor::json
