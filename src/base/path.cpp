/*
 * Rewrites paths as text in a single pass. Clean copies elements into out and cuts them off again
 * at "..", while dotdot marks the part that must stay; Join and Dir prepare their text and leave
 * the rest to Clean.
 */
#include "base/path.h"

namespace brinmoor::path {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] is what ".." may not remove
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  const auto ends_element = [&](std::size_t i) { return i == n || path[i] == '/'; };
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && ends_element(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && ends_element(r + 2)) {
      // Reading path[r + 1] above is in range, because the branch before it has already ruled out
      // r + 1 == n.
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // For "a/b/.." the cut falls at the slash, leaving "a".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Protects this "..", so that "../.." keeps both elements.
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Keeping the slash makes Dir("/a") give "/" instead of ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

}  // namespace brinmoor::path
