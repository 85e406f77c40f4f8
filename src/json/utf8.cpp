#include "json/utf8.h"

#include <cstdint>
#include <cstring>

namespace brinmoor::json {

void AppendValidUtf8(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the valid bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: most text is ASCII, or long runs of it.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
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
