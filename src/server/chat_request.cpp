#include "server/chat_request.h"

#include "base/coroutine_frame.h"
#include "base/exception.h"
#include "base/format.h"
#include "gemini/client.h"
#include "log/logger.h"
#include "server/audit_log.h"
#include "server/chat_summary.h"
#include "server/chat_turns.h"
#include "server/event_stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace brinmoor::server {

namespace {
log::Tag Log() { return log::T("server/ai"); }
// Whether debug records are written: a tag costs a string and a table walk,
// too much to make per relayed event for a record that is dropped.
bool Debugging() { return log::DefaultLogger().MinLevel <= log::DBG; }
}  // namespace

BRINMOOR_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<Error> ChatRequest::Chat() {
  Result<gemini::ModelClient> client = gemini::OpenModelClient(Api);
  if (!client.ok()) co_return client.error();

  const gemini::ModelSettings settings = NewModelSettings(Agent.SystemPrompt);
  Turns turns = BuildTurns(Agent.InitialPrompt, Messages);
  {
    gemini::ReplyStream stream =
        client->StreamReply(ModelName, settings, std::move(turns.history), std::move(turns.message));
    stream.LimitText(MaxReplyBytes);

    // Whatever fails while the reply is relayed ends that reply only: the
    // exchange still sends its end and writes its audit line.
    std::exception_ptr failure;
    try {
      co_await RelayReply(stream);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) Log().Errf("Failed to get response: %s", EscapeControls(ExceptionText(failure)));

    ChatSummary summary = Summarize(stream.MergedReply(), stream.BlockedFeedback());
    Log().Dbgf("usage: %+v", &summary.Usage);

    std::string usage = UsageEvent(summary.Usage);
    Error err = co_await Writer->Write(usage);
    co_await Writer->Flush();
    if (err) Log().Errf("Failed to write usage data: %v", err);
    err = co_await Writer->Write(kDoneMarker);
    co_await Writer->Flush();
    if (err) Log().Errf("Failed to write done message: %v", err);

    AppendAuditRecord(summary);
  }
  gemini::CloseModelClient(*client);
  co_return Error();
}
BRINMOOR_COROUTINE_FRAME_WARNING_ON

asio::awaitable<void> ChatRequest::RelayReply(gemini::ReplyStream& stream) {
  // The reply is read to its end even when the browser has gone: only the
  // model's stream ends the loop, or its first error (a reply past
  // MaxReplyBytes included).
  int iterations = 0;
  while (true) {
    ++iterations;
    if (Debugging()) Log().Dbgf("AI response #%d", iterations);
    Result<std::optional<gemini::GenerateContentResponse>> next = co_await stream.NextChunk();
    if (!next.ok()) {
      Log().Errf("Failed to get response: %s", EscapeControls(next.error().message()));
      break;
    }
    if (!next->has_value()) break;
    co_await WriteResp(**next);
  }
  Log().Dbgf("AI Response took %d iterations", iterations);
}

asio::awaitable<void> ChatRequest::WriteResp(const gemini::GenerateContentResponse& resp) {
  if (resp.Candidates.empty() || !resp.Candidates.front().Content) co_return;
  int number = 0;
  for (const gemini::Part& part : resp.Candidates.front().Content->Parts) {
    ++number;
    if (Debugging()) Log().Dbgf("  - AI response part #%d: %s", number, EscapeControls(part.Text));
    std::string event = ContentEvent(part.Text);
    Error err = co_await Writer->Write(event);
    co_await Writer->Flush();
    if (err) Log().Errf("Failed to write response: %v", err);
  }
}

bool ChatRequest::EnsureLogPath() const {
  if (LogPath.empty()) return false;
  struct stat st {};
  if (stat(LogPath.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      Log().Errf("Failed to stat log path: %v", Error::FromErrno(err, "stat", LogPath));
      return false;
    }
    if (Error mk = MakeDirAll(LogPath)) {
      Log().Errf("Failed to create log path: %v", mk);
      return false;
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    Log().Errf("Log path is not a directory: %s", LogPath);
    return false;
  }
  return true;
}

void ChatRequest::AppendAuditRecord(const ChatSummary& summary) const {
  if (!EnsureLogPath()) {
    Log().Errf("Failed to ensure log path exists");
    return;
  }
  MessageLogEntry entry;
  entry.Timestamp = std::chrono::system_clock::now();
  entry.UserMsg = Messages.empty() ? std::string() : Messages.back().Msg;
  entry.ModelMsg = summary.ModelText;
  entry.Feedback = summary.Feedback;
  entry.Usage = summary.Usage;
  entry.ClientIP = ClientIP;
  entry.ClientUserAgent = ClientUserAgent;
  std::string line = EncodeMessageLogEntry(entry);
  line += '\n';
  AppendError err = AppendLine(AuditFilePath(LogPath, Agent.AgentID), line);
  if (err.open) Log().Errf("Failed to open log file: %v", err.open);
  if (err.write) Log().Errf("Failed to write log entry: %v", err.write);
}

}  // namespace brinmoor::server
