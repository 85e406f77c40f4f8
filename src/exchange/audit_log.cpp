#include "exchange/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/path.h"
#include "exchange/event_stream.h"
#include "json/encode.h"
#include "log/logger.h"

namespace brinmoor::exchange {

namespace {
log::Tag Log() { return log::T("server/ai"); }
}  // namespace

std::string EncodeMessageLogEntry(const MessageLogEntry& e) {
  using namespace std::chrono;
  const auto since = e.Timestamp.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  if (nanos.count() < 0) {  // before 1970: keep the fraction positive
    secs -= seconds(1);
    nanos += seconds(1);
  }
  std::string out;
  // Room for the whole line and its line feed (AuditLog::Append adds it).
  out.reserve(320 + e.UserMsg.size() + e.ModelMsg.size() + e.ClientIP.size() + e.ClientUserAgent.size() +
              e.Model.size() + (e.Feedback.SafetyRatings ? 64 * e.Feedback.SafetyRatings->size() : 0));
  json::ObjectWriter o(out);
  // The time's text needs no escapes.
  std::string& time = o.Key("timestamp");
  time.push_back('"');
  log::AppendLocalTime(time, secs.count(), static_cast<std::int32_t>(nanos.count()), true);
  time.push_back('"');
  o.String("userMsg", e.UserMsg);
  o.String("modelMsg", e.ModelMsg);
  {
    json::ObjectWriter fb = o.Object("feedback");
    fb.Int("BlockReason", gemini::Code(e.Feedback.BlockReason));
    if (!e.Feedback.SafetyRatings) {
      fb.Null("SafetyRatings");
    } else {
      json::ArrayWriter list = fb.Array("SafetyRatings");
      for (const gemini::SafetyRating& r : *e.Feedback.SafetyRatings) {
        json::ObjectWriter item = list.Object();
        item.Int("Category", gemini::Code(r.Category));
        item.Int("Probability", gemini::Code(r.Probability));
        item.Bool("Blocked", r.Blocked);
        item.Close();
      }
      list.Close();
    }
    fb.Close();
  }
  AppendUsageJSON(o.Key("usage"), e.Usage);
  o.String("clientIP", e.ClientIP);
  o.String("clientUserAgent", e.ClientUserAgent);
  if (!e.Model.empty()) o.String("model", e.Model);
  o.Close();
  return out;
}

std::string AuditFilePath(std::string_view log_path, std::string_view agent_id) {
  std::string p(log_path);
  p += '/';
  p += agent_id;
  p += ".ndjson";
  return path::Clean(p);
}

Error MakeDirAll(std::string_view dir) {
  const std::string full = path::Clean(dir);
  // Every prefix that ends before a "/", then the whole path.
  for (size_t pos = full.find('/', 1);; pos = full.find('/', pos + 1)) {
    const std::string prefix = full.substr(0, pos);
    if (mkdir(prefix.c_str(), 0755) != 0) {
      const int err = errno;
      struct stat st {};
      if (err != EEXIST) return Error::FromErrno(err, "mkdir", prefix);
      if (stat(prefix.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", prefix);
      if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir", prefix);
    }
    if (pos == std::string::npos) return {};
  }
}

bool EnsureAuditFolder(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      Log().Errf("Failed to stat log path: %v", Error::FromErrno(err, "stat", folder));
      return false;
    }
    if (Error mk = MakeDirAll(folder)) {
      Log().Errf("Failed to create log path: %v", mk);
      return false;
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    Log().Errf("Log path is not a directory: %s", folder);
    return false;
  }
  return true;
}

// Holds a place among the appends under way; admitted unless the appends are held.
class AuditFiles::AppendTicket {
 public:
  explicit AppendTicket(AuditFiles& files) : files_(files) {
    files_.appends_in_flight_.fetch_add(1);  // sequentially consistent: pairs with HoldAppends
    admitted_ = !files_.appends_held_.load();
  }
  ~AppendTicket() { files_.appends_in_flight_.fetch_sub(1); }
  AppendTicket(const AppendTicket&) = delete;
  AppendTicket& operator=(const AppendTicket&) = delete;
  bool admitted() const { return admitted_; }

 private:
  AuditFiles& files_;
  bool admitted_ = false;
};

void AuditFiles::HoldAppends() {
  appends_held_.store(true);
  while (appends_in_flight_.load() != 0) std::this_thread::yield();
}

namespace {

int OpenForAppend(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

struct AuditFiles::File {
  std::mutex mu;  // orders the lines of this file; guards fd
  int fd = -1;    // -1 until the first line, and once closed

  ~File() { Close(); }

  void Close() {
    if (fd >= 0) close(fd);  // its result changes nothing now
    fd = -1;
  }

  // The size of the file open at `path`, where the next line begins. The
  // file held is used while it is the one at `path`; once renamed (a
  // rotation) or removed, the file at `path` is opened, made if missing. A
  // renamed file is kept when no new descriptor can be had: the line then
  // goes to it rather than nowhere.
  Result<off_t> End(const std::string& path) {
    struct stat held {};
    const bool holds = fd >= 0 && fstat(fd, &held) == 0;
    if (holds && held.st_nlink > 0 && IsAt(held, path)) return held.st_size;
    const int fresh = OpenForAppend(path);
    if (fresh < 0) {
      const int err = errno;
      if (holds && held.st_nlink > 0) return held.st_size;
      return Error::FromErrno(err, "open", path);
    }
    Close();
    fd = fresh;
    struct stat st {};
    if (fstat(fd, &st) != 0) return Error::FromErrno(errno, "fstat", path);
    return st.st_size;
  }

  // True when `path` names the file `held` describes.
  static bool IsAt(const struct stat& held, const std::string& path) {
    struct stat at {};
    return stat(path.c_str(), &at) == 0 && at.st_dev == held.st_dev && at.st_ino == held.st_ino;
  }

  // Writes `line` at `end` (where append mode puts it, the lock keeping out
  // this process's other writers); a part written is cut off again.
  Error Write(const std::string& path, std::string_view line, off_t end) {
    const ssize_t n = write(fd, line.data(), line.size());
    if (n >= 0 && static_cast<size_t>(n) == line.size()) return {};
    Error err = n < 0 ? Error::FromErrno(errno, "write", path) : Error("write " + path + ": short write");
    if (n > 0 && ftruncate(fd, end) != 0) {
      err = Error(err.message() + "; " + Error::FromErrno(errno, "ftruncate", path).message());
    }
    return err;
  }
};

AuditFiles::~AuditFiles() = default;

std::shared_ptr<AuditFiles::File> AuditFiles::Find(const std::string& path) {
  std::lock_guard lock(mu_);
  std::shared_ptr<File>& file = files_[path];
  if (!file) file = std::make_shared<File>();
  return file;
}

AppendError AuditFiles::Append(const std::string& path, std::string_view line) {
  AppendError result;
  const AppendTicket ticket(*this);
  if (!ticket.admitted()) {
    result.write = Error("write " + path + ": the process is exiting");
    return result;
  }
  const std::shared_ptr<File> file = Find(path);
  std::lock_guard lock(file->mu);
  Result<off_t> end = file->End(path);
  if (!end) {
    result.open = end.error();
    return result;
  }
  result.write = file->Write(path, line, *end);
  return result;
}

ReopenOutcome AuditFiles::Reopen(const std::function<bool(const std::string& path)>& keep) {
  std::vector<std::pair<std::string, std::shared_ptr<File>>> files;
  {
    std::lock_guard lock(mu_);
    files.assign(files_.begin(), files_.end());
  }
  ReopenOutcome outcome;
  for (auto& [path, file] : files) {
    std::lock_guard lock(file->mu);
    if (file->fd < 0) continue;  // opened at its next line
    if (!keep(path)) {
      file->Close();
      ++outcome.closed;
      continue;
    }
    const int fd = OpenForAppend(path);
    if (fd < 0) {
      outcome.failed.push_back(Error::FromErrno(errno, "open", path));
      continue;
    }
    file->Close();
    file->fd = fd;
    ++outcome.reopened;
  }
  return outcome;
}

void AuditLog::Append(std::string_view agent_id, const MessageLogEntry& entry) {
  if (!EnsureAuditFolder(folder_)) {
    Log().Errf("Failed to ensure log path exists");
    Failed();
    return;
  }
  std::string line = EncodeMessageLogEntry(entry);
  line += '\n';
  const AppendError err = files_.Append(PathOf(agent_id), line);
  if (err.open) Log().Errf("Failed to open log file: %v", err.open);
  if (err.write) Log().Errf("Failed to write log entry: %v", err.write);
  if (err.open || err.write) Failed();
}

const std::string& AuditLog::PathOf(std::string_view agent_id) const {
  // An agent's exchanges tend to follow one another on a thread.
  struct Last {
    const AuditLog* log = nullptr;
    std::string folder;
    std::string agent_id;
    std::string path;
  };
  thread_local Last last;
  if (last.log != this || last.agent_id != agent_id || last.folder != folder_) {
    last.path = FilePath(agent_id);
    last.log = this;
    last.folder = folder_;
    last.agent_id = agent_id;
  }
  return last.path;
}

void AuditLog::Failed() const {
  if (metrics_) metrics_->AuditWriteFailed();
}

ReopenOutcome AuditLog::ReopenAll() {
  return files_.Reopen([](const std::string&) { return true; });
}

ReopenOutcome AuditLog::ReopenKeeping(const std::vector<std::string>& agent_ids) {
  std::unordered_set<std::string> paths;
  for (const std::string& id : agent_ids) paths.insert(FilePath(id));
  return files_.Reopen([&paths](const std::string& path) { return paths.count(path) != 0; });
}

}  // namespace brinmoor::exchange
