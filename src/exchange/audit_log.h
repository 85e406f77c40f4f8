// The conversation audit log: one JSON line per finished exchange, appended
// to "<audit folder>/<AgentID>.ndjson". Each file is opened at its first line
// and then held open, so that a line needs no new descriptor when the process
// has none left; a rotation that renames a file is followed at the next line.
// The lines of one file are written under that file's lock, each in one
// write(2) and whole or not at all: a write that falls short (a full disk, a
// file-size limit) is cut back to where its line began, so no line is ever
// torn or glued to the next.
//
// main makes one AuditLog and hands it to the exchanges (which append) and
// the lifecycle (which reopens on SIGUSR1 and SIGHUP, and holds the appends
// when it must exit at once). Threads: every operation from any thread.
#pragma once

#include <atomic>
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
#include "metrics/metrics.h"

namespace brinmoor::exchange {

// The audit record; members are written in this order.
struct MessageLogEntry {
  std::chrono::system_clock::time_point Timestamp;
  std::string UserMsg;
  std::string ModelMsg;
  gemini::PromptFeedback Feedback;
  gemini::UsageMetadata Usage;
  std::string ClientIP;
  std::string ClientUserAgent;

  // The model that answered when it is not the service's -model (the agent
  // chose another, or a fallback answered); written last, as "model", and
  // only then.
  std::string Model;
};

// The record as one compact JSON object (no line feed): the timestamp in
// RFC 3339 local time with fractional seconds, numeric codes throughout.
std::string EncodeMessageLogEntry(const MessageLogEntry& entry);

// The audit file of `agent_id` in `log_path`, cleaned lexically.
std::string AuditFilePath(std::string_view log_path, std::string_view agent_id);

// Creates `dir` and its missing parents with mode 0755; a folder that exists
// already (also one made meanwhile by someone else) is success.
Error MakeDirAll(std::string_view dir);

// True when `folder` is a folder, creating it and its parents when missing.
// Its failures are logged (tag "server/ai"); an empty path is false without
// a record.
bool EnsureAuditFolder(const std::string& folder);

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

  // Waits until no append is writing and lets no new one write (each then
  // fails): after it, the process may end at once without a torn line. For
  // good.
  void HoldAppends();

 private:
  struct File;
  class AppendTicket;
  std::shared_ptr<File> Find(const std::string& path);

  std::mutex mu_;  // guards the table, not the files
  // Entries stay for the life of the object (one per agent that ever wrote a
  // line), so that one path never has two locks.
  std::unordered_map<std::string, std::shared_ptr<File>> files_;
  // Appends under way, and whether new ones are still let in: an exit that
  // must be immediate waits for the first and shuts out the second.
  std::atomic<int> appends_in_flight_{0};
  std::atomic<bool> appends_held_{false};
};

// The audit log of the service: its folder, the encoding of its lines and
// the files it holds.
class AuditLog {
 public:
  // `folder` may be empty (then no line is ever written, each exchange logs
  // why); `metrics`, when not null, counts the lines not written and must
  // outlive the log.
  explicit AuditLog(std::string folder, metrics::Metrics* metrics = nullptr)
      : folder_(std::move(folder)), metrics_(metrics) {}
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  const std::string& folder() const { return folder_; }
  // The audit file of `agent_id`.
  std::string FilePath(std::string_view agent_id) const { return AuditFilePath(folder_, agent_id); }

  // The audit step of an exchange: the folder made when missing, `entry`
  // encoded and appended to its agent's file as one whole line. Every
  // failure is logged (tag "server/ai") and counted; none is given back, as
  // none reaches the browser.
  void Append(std::string_view agent_id, const MessageLogEntry& entry);

  // Opens every held file anew at its path (SIGUSR1, after a rotation).
  ReopenOutcome ReopenAll();
  // The same for the files of `agent_ids`, and closes the others (SIGHUP:
  // the agents gone; a late line of theirs opens its file again).
  ReopenOutcome ReopenKeeping(const std::vector<std::string>& agent_ids);

  // Lets the appends under way end and no new one begin (AuditFiles::HoldAppends).
  void HoldAppends() { files_.HoldAppends(); }

 private:
  // FilePath(agent_id); each thread keeps the last one it made.
  const std::string& PathOf(std::string_view agent_id) const;
  // A line not written: counted.
  void Failed() const;

  const std::string folder_;
  metrics::Metrics* const metrics_;
  AuditFiles files_;
};

}  // namespace brinmoor::exchange
