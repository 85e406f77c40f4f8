// The asset set: the four images compiled into the program, at the root of
// the set, sorted by name. Read-only; safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include "base/embedded_file.h"

namespace brinmoor::assets {

std::span<const EmbeddedFile> AssetsFS();

// The entry named `name` ("logo.png"), or nullptr.
const EmbeddedFile* Find(std::string_view name);

}  // namespace brinmoor::assets
