// The conversation audit log: one JSON line per finished exchange, appended
// to "<audit folder>/<AgentID>.ndjson". Each line goes to the file in one
// write(2) on a descriptor opened with O_APPEND, so exchanges running at the
// same time on any threads never mix their lines; no lock is taken.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

// Appends `line` to the file at `path` (created 0644) in one write call.
// The error names the step that failed: "open" or "write".
struct AppendError {
  Error open;
  Error write;
};
AppendError AppendLine(const std::string& path, std::string_view line);

// Waits until no AppendLine is writing and lets no new one write (each then
// fails): after it, the process may end at once without a torn line. Any
// thread; for good.
void HoldAuditAppends();

}  // namespace brinmoor::server
