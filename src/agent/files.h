// The few file-system reads of agent loading, with errors in the form
// "<op> <path>: <reason>". Safe from any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brinmoor::agent {

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

// The whole content of the regular file at `path`, byte for byte: one open,
// one read (more for a file over 64 KiB, until a read comes back short) and
// one close. A file of more than `max_bytes` fails without being read past
// that size.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes = kNoSizeLimit);

// The files of one agents folder, read so that nothing outside it is: a
// path must resolve (symbolic links followed) to a regular file inside the
// folder, as the folder resolves when the reader is made. Links inside the
// folder work (deployment tools make them); a link out of it, to a device,
// a FIFO or a /proc file fails as an unreadable file does, naming the path.
// Made once per load or materialisation, so that a folder swapped for
// another (a release link) counts from the next one on. The folder is held
// open meanwhile: a file below it is opened relative to it, in one call
// that the kernel keeps inside it; only a path that leaves it on the way
// (an absolute link back in, say) is resolved step by step. One thread at a
// time.
class FolderFiles {
 public:
  explicit FolderFiles(const std::string& folder);
  ~FolderFiles();
  FolderFiles(const FolderFiles&) = delete;
  FolderFiles& operator=(const FolderFiles&) = delete;

  // As ReadWholeFile, for a path in the folder as the agent's records name it.
  Result<std::string> Read(const std::string& path, std::size_t max_bytes = kNoSizeLimit) const;

 private:
  // The path below the folder that `path` names by its text, or "" when it
  // names none so.
  std::string_view Below(std::string_view path) const;
  // Read by resolving `path` in full and checking the result.
  Result<std::string> ReadResolved(const std::string& path, std::size_t max_bytes) const;
  // Where the folder resolves (as it did when the reader was made), or why
  // it does not: worked out on the first path that needs it.
  void ResolveFolder() const;

  std::string folder_given_;
  std::string folder_text_;  // cleaned
  int folder_fd_ = -1;       // O_PATH; -1 when the folder did not open
  mutable bool resolved_ = false;
  mutable std::string folder_;  // resolved; empty when the folder did not resolve
  mutable int folder_errno_ = 0;
};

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
