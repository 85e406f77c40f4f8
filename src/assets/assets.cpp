#include "assets/assets.h"

#include <algorithm>
#include <vector>

namespace brinmoor::assets {
namespace embedded {
std::span<const EmbeddedFile> Files();  // generated from assets/
}
namespace page_scripts {
std::span<const EmbeddedFile> Files();  // generated from the npm packages of assets/vendor/
}

std::span<const EmbeddedFile> AssetsFS() { return embedded::Files(); }

const EmbeddedFile* Find(std::string_view name) {
  for (const EmbeddedFile& f : AssetsFS()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::span<const EmbeddedFile> PageScriptsFS() { return page_scripts::Files(); }

std::span<const EmbeddedFile> ServedFS() {
  // Made once, on first use (thread-safe static initialisation).
  static const std::vector<EmbeddedFile> served = [] {
    std::vector<EmbeddedFile> files(AssetsFS().begin(), AssetsFS().end());
    files.insert(files.end(), PageScriptsFS().begin(), PageScriptsFS().end());
    std::sort(files.begin(), files.end(), [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name < b.name; });
    return files;
  }();
  return served;
}

}  // namespace brinmoor::assets
