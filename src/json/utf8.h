// UTF-8 as the service reads and writes it: a byte sequence is valid exactly
// when Go's utf8.DecodeRune accepts it (no overlong forms, no surrogates,
// nothing above U+10FFFF); each byte of anything else stands for U+FFFD.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brinmoor::json {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// The length (1 to 4) of the valid sequence that starts at s[i], or 0 when
// s[i] starts none. Requires i < s.size().
std::size_t ValidSequenceLength(std::string_view s, std::size_t i);

// Appends `s`, with every byte that is not part of valid UTF-8 replaced by
// U+FFFD (one replacement per byte).
void AppendValidUtf8(std::string& out, std::string_view s);

}  // namespace brinmoor::json
