// ClearKeeping: empties a buffer that is filled again and again, keeping its
// room for the next use unless one large use grew it past `keep`, so that a
// long-lived buffer holds no more than its usual size.
#pragma once

#include <cstddef>
#include <string>

namespace brinmoor {

inline void ClearKeeping(std::string& s, std::size_t keep) {
  if (s.capacity() > keep) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace brinmoor
