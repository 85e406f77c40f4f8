// The asset set: the four images compiled into the program, at the root of
// the set, sorted by name; and the chat page's Markdown renderer and
// sanitizer (minified scripts from npm, each beside its licence), served
// under "/assets/" with them. Read-only; safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include "base/embedded_file.h"

namespace brinmoor::assets {

std::span<const EmbeddedFile> AssetsFS();

// The entry named `name` ("logo.png"), or nullptr.
const EmbeddedFile* Find(std::string_view name);

// The Markdown renderer's files ("markdown-it.min.js", "purify.min.js" and
// their licences), sorted by name.
std::span<const EmbeddedFile> PageScriptsFS();

// What "/assets/" serves: the images and the page's scripts, sorted by name.
std::span<const EmbeddedFile> ServedFS();

}  // namespace brinmoor::assets
