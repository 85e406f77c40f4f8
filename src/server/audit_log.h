// The conversation audit log: one JSON line per finished exchange, appended
// to "<audit folder>/<AgentID>.ndjson". Each file is opened at its first line
// and then held open, so that a line needs no new descriptor when the process
// has none left; a rotation that renames a file is followed at the next line. The lines of
// one file are written under that file's lock, each in one write(2) and whole
// or not at all: a write that falls short (a full disk, a file-size limit) is
// cut back to where its line began, so no line is ever torn or glued to the
// next.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "gemini/types.h"

namespace brinmoor::server {

// The audit record; members are written in this order.
struct MessageLogEntry {
  std::chrono::system_clock::time_point Timestamp;
  std::string UserMsg;
  std::string ModelMsg;
  gemini::PromptFeedback Feedback;
  gemini::UsageMetadata Usage;
  std::string ClientIP;
  std::string ClientUserAgent;
};

// The record as one compact JSON object (no line feed): the timestamp in
// RFC 3339 local time with fractional seconds, numeric codes throughout.
std::string EncodeMessageLogEntry(const MessageLogEntry& entry);

// The audit file of `agent_id` in `log_path`, cleaned lexically.
std::string AuditFilePath(std::string_view log_path, std::string_view agent_id);

// Creates `dir` and its missing parents with mode 0755; a folder that exists
// already (also one made meanwhile by someone else) is success.
Error MakeDirAll(std::string_view dir);

// What an append failed at: opening the file or writing the line.
struct AppendError {
  Error open;
  Error write;
};

// What a reopen did: files opened anew at their paths, files closed, and the
// files that could not be opened anew (each keeps the descriptor it had).
struct ReopenOutcome {
  std::size_t reopened = 0;
  std::size_t closed = 0;
  std::vector<Error> failed;
};

// Audit files held open by path. Any thread; appends to different files run
// at once, appends to one file one after the other.
class AuditFiles {
 public:
  AuditFiles() = default;
  ~AuditFiles();  // closes every file
  AuditFiles(const AuditFiles&) = delete;
  AuditFiles& operator=(const AuditFiles&) = delete;

  // Appends `line` to the file at `path` in one write call, opening the file
  // (created 0644) when it is not open yet or when the one held is no longer
  // the one at `path` (renamed by a rotation, or removed). A renamed file
  // takes the line when no new descriptor can be had. After a failed write
  // the file holds what it held before.
  AppendError Append(const std::string& path, std::string_view line);

  // Opens every open file anew at its path (created when missing), so that
  // lines go to a new file once a rotation has renamed the old one; closes
  // instead those for which `keep(path)` is false.
  ReopenOutcome Reopen(const std::function<bool(const std::string& path)>& keep);

 private:
  struct File;
  std::shared_ptr<File> Find(const std::string& path);

  std::mutex mu_;  // guards the table, not the files
  // Entries stay for the life of the object (one per agent that ever wrote a
  // line), so that one path never has two locks.
  std::unordered_map<std::string, std::shared_ptr<File>> files_;
};

// The audit files of the process, which every exchange appends to; never
// destroyed, so that a late signal or exchange still finds them.
AuditFiles& ProcessAuditFiles();

// ProcessAuditFiles().Append(path, line).
AppendError AppendLine(const std::string& path, std::string_view line);

// Waits until no append is writing and lets no new one write (each then
// fails): after it, the process may end at once without a torn line. Any
// thread; for good.
void HoldAuditAppends();

}  // namespace brinmoor::server
