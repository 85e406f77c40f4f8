// The few file-system reads of agent loading, with errors in the form
// "<op> <path>: <reason>". Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brinmoor::agent {

// The whole content of the regular file at `path`, byte for byte: one open,
// one read (more for a file over 64 KiB, until a read comes back short) and
// one close.
Result<std::string> ReadWholeFile(const std::string& path);

// path::Join({dir, name}) for a file name without "/" that is not "." or
// "..", made without cleaning `dir` again when it is clean already.
std::string AgentFilePath(std::string_view dir, std::string_view name);

struct DirEntry {
  std::string name;
  bool is_dir;  // the entry's own type: a symbolic link is not a directory
};

// The entries of `dir` except "." and "..", sorted by name in byte order.
// Any error of the listing fails the whole call.
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);

}  // namespace brinmoor::agent
