#include "json/utf8.h"

namespace brinmoor::json {

namespace {
bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }
}  // namespace

std::size_t ValidSequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (InRange(c, 0xC2, 0xDF)) {
    n = 2;
  } else if (InRange(c, 0xE0, 0xEF)) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (InRange(c, 0xF0, 0xF4)) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  if (!InRange(at(i + 1), lo, hi)) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (!InRange(at(i + k), 0x80, 0xBF)) return 0;
  }
  return n;
}

void AppendValidUtf8(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the valid bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = ValidSequenceLength(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run)).append(kReplacementChar);
    run = ++i;
  }
  out.append(s.substr(run));
}

}  // namespace brinmoor::json
