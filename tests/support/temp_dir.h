// Test support: a fresh directory under /tmp for one test's files, removed
// with everything in it when the object goes. Single-threaded use.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

class TempDir {
 public:
  TempDir();  // throws when no directory can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  // Writes `content` to path()/rel, creating parent directories; gives the
  // file's path. Throws when the file cannot be written.
  std::string Write(std::string_view rel, std::string_view content) const;
  // Creates path()/rel and its parents; gives its path.
  std::string Mkdir(std::string_view rel) const;
  // A symbolic link path()/rel to `target`.
  void Symlink(std::string_view target, std::string_view rel) const;

 private:
  std::string path_;
};

// The content of a file; "" when it is missing.
std::string ReadFile(const std::string& path);

}  // namespace test_support
