#include "agent/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/path.h"

namespace brinmoor::agent {

namespace {

// True when path::Clean would give `p` back unchanged (and `p` is not ".").
bool IsClean(std::string_view p) {
  if (p.empty() || p == ".") return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  bool leading = p.front() != '/';  // a relative path may open with ".." elements
  for (std::size_t i = p.front() == '/' ? 1 : 0; i <= p.size();) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(i, end - i);
    if (elem.empty() || elem == ".") return false;
    if (elem == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    i = end + 1;
  }
  return true;
}

}  // namespace

// path::Join({dir, name}) for a plain file name, without cleaning a directory
// that is clean already (a loaded agent's Dir always is).
std::string AgentFilePath(std::string_view dir, std::string_view name) {
  if (!IsClean(dir)) return path::Join({dir, name});
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (dir != "/") out.push_back('/');
  out.append(name);
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO (or a device) must not wait for a writer;
  // such a file is refused below, before any read could block the thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Error::FromErrno(e, "stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR, "read", path);  // as its read would fail
    return Errorf("open %s: not a regular file", path);
  }
  // Agent files are small: one read into this buffer usually holds the whole
  // file, and a read that comes back short has met its end (a regular file
  // gives less than asked only there), so no size is asked for beforehand.
  char buf[64 * 1024];
  std::string content;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Error::FromErrno(e, "read", path);
    }
    content.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buf) break;
  }
  ::close(fd);
  return content;
}

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Error::FromErrno(errno, "open", dir);
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Error::FromErrno(errno, "readdirent", dir);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {  // file systems that do not say: ask, without following links
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        return Error::FromErrno(errno, "lstat", path::Join({dir, name}));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), is_dir});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace brinmoor::agent
