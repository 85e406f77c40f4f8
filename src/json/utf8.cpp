#include "json/utf8.h"

namespace brinmoor::json {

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
