/*
 * Makes a uniquely named directory, resolves the test's relative names under it and deletes the
 * tree at the end.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/brinmoor-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing a filesystem error out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  const fs::path p = *this / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p.string();
}

std::string TempDir::Mkdir(std::string_view rel) const {
  const std::string p = *this / rel;
  fs::create_directories(p);
  return p;
}

void TempDir::Symlink(std::string_view target, std::string_view rel) const {
  // The target is stored as given; a relative one resolves from the link's own folder.
  fs::create_symlink(std::string(target), *this / rel);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test_support
