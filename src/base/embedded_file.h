// A file compiled into the program (see cmake/Embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace brinmoor {
struct EmbeddedFile {
  std::string_view name;  // base name, e.g. "logo.png"
  std::string_view data;  // the bytes, valid for the life of the process
};
}  // namespace brinmoor
