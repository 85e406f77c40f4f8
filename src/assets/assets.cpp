#include "assets/assets.h"

namespace brinmoor::assets {
namespace embedded {
std::span<const EmbeddedFile> Files();  // generated from assets/
}

std::span<const EmbeddedFile> AssetsFS() { return embedded::Files(); }

const EmbeddedFile* Find(std::string_view name) {
  for (const EmbeddedFile& f : AssetsFS()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace brinmoor::assets
