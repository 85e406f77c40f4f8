#include "agent/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

// Closes a descriptor when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error TooLarge(const std::string& path, std::size_t max_bytes) {
  return Errorf("read %s: file larger than %d bytes", path, max_bytes);
}

// Reads the regular file open as `fd` to its end, at most `max_bytes` of
// it; errors name `path`.
Result<std::string> ReadOpened(const FileDescriptor& fd, const std::string& path, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR, "read", path);  // as its read would fail
    return Errorf("open %s: not a regular file", path);
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return TooLarge(path, max_bytes);
  // Agent files are small: one read into this buffer usually holds the whole
  // file, and a read that comes back short has met its end (a regular file
  // gives less than asked only there). The file may have grown since its
  // size was asked: no read goes more than a byte past the limit.
  char buf[64 * 1024];
  std::string content;
  while (true) {
    const std::size_t room = max_bytes - content.size();
    const std::size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "read", path);
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) return TooLarge(path, max_bytes);
    if (static_cast<std::size_t>(n) < want) break;
  }
  return content;
}

// True when a ".." element of `p` follows another name, so that the file
// system may read it otherwise than path::Clean does.
bool DotDotAfterName(std::string_view p) {
  bool named = false;
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(i, end - i);
    if (elem == ".." && named) return true;
    if (!elem.empty() && elem != "." && elem != "..") named = true;
    i = end + 1;
  }
  return false;
}

// True when the resolved `path` is `folder` or lies below it.
bool Inside(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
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

Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO (or a device) must not wait for a writer;
  // such a file is refused before any read could block the thread.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Error::FromErrno(errno, "open", path);
  return ReadOpened(fd, path, max_bytes);
}

FolderFiles::FolderFiles(const std::string& folder) : folder_given_(folder), folder_text_(path::Clean(folder)) {
  // Paths below the folder are named by its cleaned text; opened as given,
  // it is the same folder only when no ".." follows a name in it (a link).
  if (!DotDotAfterName(folder)) folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A folder that is not held open is looked for now, as it resolves now.
  if (folder_fd_ < 0) ResolveFolder();
}

FolderFiles::~FolderFiles() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::string_view FolderFiles::Below(std::string_view path) const {
  if (folder_text_ == ".") return path.starts_with('/') || path.starts_with("..") ? std::string_view() : path;
  if (folder_text_ == "/") return path.starts_with('/') ? path.substr(1) : std::string_view();
  if (!path.starts_with(folder_text_) || path.size() <= folder_text_.size() + 1 || path[folder_text_.size()] != '/') {
    return {};
  }
  return path.substr(folder_text_.size() + 1);
}

void FolderFiles::ResolveFolder() const {
  if (resolved_) return;
  resolved_ = true;
  // The open folder, wherever it is now: the one the reader was made with,
  // even if its name has since been given to another.
  const std::string held = folder_fd_ >= 0 ? "/proc/self/fd/" + std::to_string(folder_fd_) : folder_given_;
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(held.c_str(), nullptr), std::free);
  if (!resolved && folder_fd_ >= 0) resolved.reset(::realpath(folder_given_.c_str(), nullptr));  // no /proc
  if (resolved) {
    folder_ = resolved.get();
  } else {
    folder_errno_ = errno;
  }
}

Result<std::string> FolderFiles::Read(const std::string& path, std::size_t max_bytes) const {
  const std::string_view below = Below(path);
  if (folder_fd_ < 0 || below.empty()) return ReadResolved(path, max_bytes);
  // RESOLVE_BENEATH: links are followed, but any step out of the folder
  // fails the call (EXDEV) instead of being taken. O_NONBLOCK as in
  // ReadWholeFile.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string below_text(below);
  const FileDescriptor fd(static_cast<int>(::syscall(SYS_openat2, folder_fd_, below_text.c_str(), &how, sizeof how)));
  if (fd.get() >= 0) return ReadOpened(fd, path, max_bytes);
  // Missing while still inside: what resolving it in full would say. Any
  // other failure (a way out and back in, an older kernel) takes that way.
  if (errno == ENOENT) return Error::FromErrno(ENOENT, "open", path);
  return ReadResolved(path, max_bytes);
}

Result<std::string> FolderFiles::ReadResolved(const std::string& path, std::size_t max_bytes) const {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return Error::FromErrno(errno, "open", path);  // missing, or a dangling link
  ResolveFolder();
  if (folder_.empty()) return Error::FromErrno(folder_errno_, "open", path);
  if (!Inside(resolved.get(), folder_)) return Errorf("open %s: outside the agents directory", path);
  // The resolved path holds no link; O_NOFOLLOW keeps its last element from
  // being swapped for one meanwhile. O_NONBLOCK as in ReadWholeFile.
  const FileDescriptor fd(::open(resolved.get(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return Error::FromErrno(errno, "open", path);
  return ReadOpened(fd, path, max_bytes);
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
