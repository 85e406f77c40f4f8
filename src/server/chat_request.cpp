#include "server/chat_request.h"

#include "base/coroutine_frame.h"
#include "base/exception.h"
#include "base/format.h"
#include "gemini/client.h"
#include "json/utf8.h"
#include "log/logger.h"
#include "server/audit_log.h"
#include "server/chat_summary.h"
#include "server/chat_turns.h"
#include "server/event_stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brinmoor::server {

namespace {
log::Tag Log() { return log::T("server/ai"); }
// Whether debug records are written: a tag costs a string and a table walk,
// too much to make per relayed event for a record that is dropped.
bool Debugging() { return log::DefaultLogger().MinLevel <= log::DBG; }

using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The model's text as a record shows it: invalid UTF-8 as U+FFFD (as the
// browser and the audit line get it), controls and line breaks escaped.
std::string RecordText(std::string_view model_text) {
  std::string valid;
  valid.reserve(model_text.size());
  json::AppendValidUtf8(valid, model_text);
  return EscapeControls(valid);
}

// The error event of a reply that failed, or that ended without a single
// event (a 204, an empty body): nothing failed there, but the page would
// otherwise take the silence for a complete answer. Empty for a reply that
// came. `failed`: a fault of the service's own while relaying.
std::string ReplyEndEvent(const gemini::ReplyStream& stream, bool failed) {
  const gemini::ReplyFault& fault = stream.Fault();
  // A fault of kind kNone here is the service's own.
  if (failed || fault.kind != gemini::ReplyFault::Kind::kNone) return ReplyFaultEvent(fault);
  if (stream.Complete() && stream.MergedReply() == nullptr) return ErrorEvent(0, "the model gave no reply");
  return {};
}

// One timer per exchange, re-armed only when it fires (never per event):
// at each expiry it writes the comment when the model has been silent for a
// whole interval, else sleeps until it could have been.
struct Heartbeat : std::enable_shared_from_this<Heartbeat> {
  Heartbeat(const asio::any_io_executor& executor, std::chrono::seconds every) : timer(executor), interval(every) {}

  void Arm(Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && self->tick) self->tick();
    });
  }
  void Stop() {
    tick = nullptr;
    timer.cancel();
  }

  asio::steady_timer timer;
  std::chrono::seconds interval;
  std::function<void()> tick;  // null once the exchange is over
};

}  // namespace

// The moving parts of a running exchange besides its reply: its place among
// the open exchanges, and the heartbeat. The heartbeat's write goes out only
// while the exchange waits on the model, so it never meets one of the
// exchange's own; the exchange's next write waits for it to finish.
struct ChatRequest::Live {
  asio::any_io_executor executor;
  std::shared_ptr<ExchangeControl> control;
  bool waiting = false;           // on the model
  Clock::time_point quiet_since;  // the browser got its last byte
  bool heartbeat_writing = false;
  std::optional<asio::steady_timer> heartbeat_done;  // wakes the exchange when that write ends
  std::shared_ptr<Heartbeat> heartbeat;
  bool browser_gone = false;
};

ChatRequest::ChatRequest() = default;
ChatRequest::~ChatRequest() = default;
ChatRequest::ChatRequest(ChatRequest&&) noexcept = default;
ChatRequest& ChatRequest::operator=(ChatRequest&&) noexcept = default;

BRINMOOR_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<Error> ChatRequest::Chat() {
  Result<gemini::ModelClient> client = gemini::OpenModelClient(Api);
  if (!client.ok()) co_return client.error();

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  live_ = std::make_unique<Live>();
  Live& live = *live_;
  live.executor = executor;
  live.control = Exchanges ? Exchanges->Begin(executor) : std::make_shared<ExchangeControl>(executor);
  // Whatever way Chat is left, the exchange is no longer open afterwards.
  ExchangeEnd end{ExchangeOutcome::kFailed};
  struct Ending {
    OpenExchanges* exchanges;
    ExchangeControl& control;
    ExchangeEnd& end;
    ~Ending() {
      control.SetStopHook(nullptr);
      if (exchanges) exchanges->End(control, end);
    }
  } ending{Exchanges, *live.control, end};

  // The exchange starts here for the records; it ends after its audit line.
  started_ = Clock::now();
  if (Metrics) Metrics->ExchangeStarted();
  const gemini::ModelSettings settings = NewModelSettings(Agent.SystemPrompt);
  Turns turns = BuildTurns(Agent.InitialPrompt, Messages);
  {
    gemini::ReplyStream stream =
        client->StreamReply(ModelName, settings, std::move(turns.history), std::move(turns.message));
    stream.LimitText(MaxReplyBytes);
    live.control->SetStopHook([&stream] { stream.Interrupt(); });

    if (HeartbeatInterval.count() > 0) {
      live.heartbeat = std::make_shared<Heartbeat>(executor, HeartbeatInterval);
      live.quiet_since = Clock::now();
      live.heartbeat->tick = [this] {
        Live& l = *live_;
        Heartbeat& h = *l.heartbeat;
        const Clock::time_point now = Clock::now();
        if (!l.waiting || l.heartbeat_writing) {
          h.Arm(now + h.interval);
          return;
        }
        if (now - l.quiet_since < h.interval) {
          h.Arm(l.quiet_since + h.interval);
          return;
        }
        l.heartbeat_writing = true;
        l.quiet_since = now;
        h.Arm(now + h.interval);
        asio::co_spawn(
            l.executor,
            [this]() -> asio::awaitable<void> {
              Error err = co_await Writer->Write(kHeartbeatComment);
              co_await Writer->Flush();
              live_->heartbeat_writing = false;
              if (live_->heartbeat_done) live_->heartbeat_done->cancel();
              if (err && WriteFailed(err)) Log().Errf("Failed to write keep-alive: %v", err);
            },
            [](const std::exception_ptr&) {});
      };
      live.heartbeat->Arm(live.quiet_since + HeartbeatInterval);
    }

    // A browser that leaves while the model is silent is noticed at once,
    // not at the next write.
    if (CancelOnDisconnect) {
      Writer->WatchClientGone([this] { (void)WriteFailed(Error("the browser closed the connection")); });
    }

    // Whatever fails while the reply is relayed ends that reply only: the
    // exchange still sends its end and writes its audit line.
    std::exception_ptr failure;
    try {
      co_await RelayReply(stream);
    } catch (...) {
      failure = std::current_exception();
    }
    live.waiting = false;
    if (live.heartbeat) live.heartbeat->Stop();
    live.control->SetStopHook(nullptr);
    if (failure) Log().Errf("Failed to get response: %s", EscapeControls(ExceptionText(failure)));
    // The page learns why the reply stopped short, or that none came, before the usage event.
    const gemini::ReplyFault& fault = stream.Fault();
    if (const std::string event = ReplyEndEvent(stream, failure != nullptr); !live.browser_gone && !event.empty()) {
      Error err = co_await Send(event);
      if (err && WriteFailed(err)) Log().Errf("Failed to write error data: %v", err);
    }

    const bool blocked =
        fault.kind == gemini::ReplyFault::Kind::kBlockedPrompt || fault.kind == gemini::ReplyFault::Kind::kBlockedReply;
    ChatSummary summary = Summarize(stream.MergedReply(), stream.BlockedFeedback(), blocked);
    Log().Dbgf("usage: %+v", &summary.Usage);

    // A browser that has gone gets nothing more; the one record about it is written.
    if (!live.browser_gone) {
      std::string usage = UsageEvent(summary.Usage);
      Error err = co_await Send(usage);
      if (err && WriteFailed(err)) Log().Errf("Failed to write usage data: %v", err);
    }
    if (!live.browser_gone) {
      Error err = co_await Send(kDoneMarker);
      if (err && WriteFailed(err)) Log().Errf("Failed to write done message: %v", err);
    }
    // A heartbeat still being written uses the writer, which goes with the exchange.
    co_await AwaitHeartbeatWrite();
    if (CancelOnDisconnect) Writer->StopWatchingClient();

    AppendAuditRecord(summary);
    end = EndOf(stream, failure != nullptr);
    if (Metrics) {
      Metrics->ExchangeEnded({.outcome = end.outcome,
                              .model_status = stream.AnswerStatus(),
                              .error_status = end.status,
                              .first_event = first_event_,
                              .duration = Clock::now() - started_,
                              .events = events_});
    }
  }
  gemini::CloseModelClient(*client);
  co_return Error();
}
BRINMOOR_COROUTINE_FRAME_WARNING_ON

ExchangeEnd ChatRequest::EndOf(const gemini::ReplyStream& stream, bool failed) const {
  switch (live_->control->stop_reason()) {
    case StopReason::kShutdown: return {ExchangeOutcome::kStoppedAtShutdown};
    case StopReason::kBrowserGone: return {ExchangeOutcome::kBrowserGone};
    case StopReason::kNone: break;
  }
  if (failed) return {ExchangeOutcome::kFailed};
  using Kind = gemini::ReplyFault::Kind;
  const gemini::ReplyFault& fault = stream.Fault();
  switch (fault.kind) {
    case Kind::kNone: return {ExchangeOutcome::kComplete};
    case Kind::kBlockedPrompt:
    case Kind::kBlockedReply: return {ExchangeOutcome::kBlocked};
    case Kind::kTooLong: return {ExchangeOutcome::kReplyTooLong};
    case Kind::kTransport:
    case Kind::kStalled: return {ExchangeOutcome::kTransportError};
    case Kind::kErrorAnswer:
    case Kind::kUnexpectedAnswer:
    case Kind::kMalformed:
      // The status of the answer, or of the API's error event within it.
      return {ExchangeOutcome::kModelError, fault.status != 0 ? fault.status : stream.AnswerStatus()};
    case Kind::kInterrupted: return {ExchangeOutcome::kFailed};
  }
  return {ExchangeOutcome::kFailed};
}

asio::awaitable<void> ChatRequest::RelayReply(gemini::ReplyStream& stream) {
  // Unless the exchange is stopped, the reply is read to its end even when
  // the browser has gone: only the model's stream ends the loop, or its first
  // error (a reply past MaxReplyBytes included).
  Live& live = *live_;
  int iterations = 0;
  while (true) {
    if (live.control->stop_reason() != StopReason::kNone) break;
    ++iterations;
    if (Debugging()) Log().Dbgf("AI response #%d", iterations);
    if (live.heartbeat) {
      live.waiting = true;
      live.quiet_since = Clock::now();
    }
    Result<std::optional<gemini::GenerateContentResponse>> next = co_await stream.NextChunk();
    live.waiting = false;
    if (!next.ok()) {
      switch (live.control->stop_reason()) {
        case StopReason::kShutdown:
          Log().Wrnf("Stopped reading the model: the service is stopping and the grace time is over");
          break;
        case StopReason::kBrowserGone: break;  // said when it was noticed
        case StopReason::kNone: Log().Errf("Failed to get response: %s", EscapeControls(next.error().message())); break;
      }
      break;
    }
    if (!next->has_value()) break;
    co_await WriteResp(**next);
  }
  Log().Dbgf("AI Response took %d iterations", iterations);
}

asio::awaitable<void> ChatRequest::AwaitHeartbeatWrite() {
  if (!live_) co_return;
  while (live_->heartbeat_writing) {
    live_->heartbeat_done.emplace(live_->executor, Clock::time_point::max());
    (void)co_await live_->heartbeat_done->async_wait(kUse);
  }
}

asio::awaitable<Error> ChatRequest::Send(std::string_view bytes) {
  co_await AwaitHeartbeatWrite();
  Error err = co_await Writer->Write(bytes);
  co_await Writer->Flush();
  co_return err;
}

bool ChatRequest::WriteFailed(const Error& err) {
  if (!CancelOnDisconnect || !live_) return true;
  if (!live_->browser_gone) {
    live_->browser_gone = true;
    Log().Wrnf("The browser has gone (%v): stopped reading the model", err);
    live_->control->RequestStop(StopReason::kBrowserGone);
  }
  return false;
}

asio::awaitable<void> ChatRequest::WriteResp(const gemini::GenerateContentResponse& resp) {
  if (resp.Candidates.empty() || !resp.Candidates.front().Content) co_return;
  int number = 0;
  for (const gemini::Part& part : resp.Candidates.front().Content->Parts) {
    ++number;
    if (Debugging()) Log().Dbgf("  - AI response part #%d: %s", number, RecordText(part.Text));
    if (live_ && live_->browser_gone) continue;
    std::string event = ContentEvent(part.Text);
    if (events_++ == 0) first_event_ = Clock::now() - started_;
    Error err = co_await Send(event);
    if (err && WriteFailed(err)) Log().Errf("Failed to write response: %v", err);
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
    if (Metrics) Metrics->AuditWriteFailed();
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
  if ((err.open || err.write) && Metrics) Metrics->AuditWriteFailed();
}

}  // namespace brinmoor::server
