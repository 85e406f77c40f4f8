// A fresh directory under /tmp for one test's fixture files, removed with
// everything in it when the test ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brinmoor::testutil {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/brinmoor-agent-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes `content` to the file `rel`, creating its parent directories.
  void Write(std::string_view rel, std::string_view content) const {
    const std::filesystem::path p = *this / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
  }
  void Mkdir(std::string_view rel) const { std::filesystem::create_directories(*this / rel); }
  void Symlink(std::string_view target, std::string_view rel) const {
    std::filesystem::create_symlink(std::string(target), *this / rel);
  }

 private:
  std::string path_;
};

}  // namespace brinmoor::testutil
