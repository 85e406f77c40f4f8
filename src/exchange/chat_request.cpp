#include "exchange/chat_request.h"

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "base/clear_keeping.h"
#include "base/coroutine_frame.h"
#include "base/exception.h"
#include "base/format.h"
#include "exchange/agent_model.h"
#include "exchange/event_sender.h"
#include "exchange/event_stream.h"
#include "exchange/heartbeat.h"
#include "json/utf8.h"
#include "log/logger.h"

namespace brinmoor::exchange {

namespace {

log::Tag Log() { return log::T("server/ai"); }
// Whether debug records are written: a tag costs a string and a table walk,
// too much to make per relayed event for a record that is dropped.
bool Debugging() { return log::DefaultLogger().MinLevel <= log::DBG; }

using Kind = gemini::ReplyFault::Kind;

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
  if (failed || fault.kind != Kind::kNone) return ReplyFaultEvent(fault);
  if (stream.Complete() && stream.MergedReply() == nullptr) return ErrorEvent(0, "the model gave no reply");
  return {};
}

// The parts of the chunk's first candidate, whose text the browser gets;
// null when it has none.
const std::vector<gemini::Part>* ContentParts(const gemini::GenerateContentResponse& resp) {
  if (resp.Candidates.empty() || !resp.Candidates.front().Content) return nullptr;
  return &resp.Candidates.front().Content->Parts;
}

// Past this, an event's buffer is given back rather than kept for the next:
// thousands of open streams should not each keep the room of their largest.
constexpr std::size_t kKeptEventBytes = 4u << 10;

bool Blocked(const gemini::ReplyFault& fault) {
  return fault.kind == Kind::kBlockedPrompt || fault.kind == Kind::kBlockedReply;
}

// The record of a reply that failed: the model client's words, except where
// the cure is one of the service's own settings, which the record names.
std::string FaultText(const gemini::ReplyStream& stream, const Error& err, std::string_view service_model) {
  const gemini::ReplyFault& fault = stream.Fault();
  if (fault.kind == Kind::kErrorAnswer && stream.AnswerStatus() == 404) {
    // Models are retired and renamed: the operator needs to know which name
    // failed and how to pick another.
    const std::string_view chooser =
        stream.ModelName() == service_model ? "-model chooses another" : "the agent's agent.json chooses another";
    return Sprintf("model API answered status 404 for the model %q (it does not exist or was retired; %s)%s",
                   stream.ModelName(), chooser, fault.api_text.empty() ? std::string() : ": " + fault.api_text);
  }
  if (fault.kind == Kind::kTooLong) {
    return Sprintf(
        "model API reply: longer than %d bytes of text, the most one exchange keeps "
        "(BRINMOOR_MAX_REPLY_BYTES); stopped reading",
        fault.limit_bytes);
  }
  return err.message();
}

// How the exchange ended, from its stop, its own failure and its stream.
ExchangeEnd EndOf(StopReason stop, bool failed, const gemini::ReplyStream& stream) {
  const int model_status = stream.AnswerStatus();
  switch (stop) {
    case StopReason::kShutdown: return {Outcome::kStoppedAtShutdown, 0, model_status};
    case StopReason::kBrowserGone: return {Outcome::kBrowserGone, 0, model_status};
    case StopReason::kNone: break;
  }
  if (failed) return {Outcome::kFailed, 0, model_status};
  const gemini::ReplyFault& fault = stream.Fault();
  switch (fault.kind) {
    case Kind::kNone: return {Outcome::kComplete, 0, model_status};
    case Kind::kBlockedPrompt:
    case Kind::kBlockedReply: return {Outcome::kBlocked, 0, model_status};
    case Kind::kTooLong: return {Outcome::kReplyTooLong, 0, model_status};
    case Kind::kTransport:
    case Kind::kStalled: return {Outcome::kTransportError, 0, model_status};
    case Kind::kErrorAnswer:
    case Kind::kUnexpectedAnswer:
    case Kind::kMalformed:
      // The status of the answer, or of the API's error event within it.
      return {Outcome::kModelError, fault.status != 0 ? fault.status : model_status, model_status};
    case Kind::kInterrupted: break;
  }
  return {Outcome::kFailed, 0, model_status};
}

// The reply's tokens for the metrics, from its last usage figures.
std::optional<metrics::TokenCounts> Tokens(const std::optional<gemini::UsageMetadata>& usage) {
  if (!usage) return std::nullopt;
  auto count = [](std::int32_t n) { return static_cast<std::uint64_t>(std::max<std::int32_t>(n, 0)); };
  return metrics::TokenCounts{.prompt = count(usage->PromptTokenCount),
                              .reply = count(usage->CandidatesTokenCount),
                              .thinking = count(usage->ThoughtsTokenCount)};
}

}  // namespace

// The moving parts of an admitted exchange: its ledger entry, its way to the
// browser, its heartbeat and its watch on the browser's connection. They
// live in Chat's frame, so that however Chat is left they go, the entry
// closing last.
struct ChatRequest::Live {
  Live(ChatRequest& request, Ledger::Entry admitted, asio::any_io_executor on)
      : slot(request.live_),
        writer(*request.Writer),
        executor(std::move(on)),
        entry(std::move(admitted)),
        sender(writer, executor, request.context_->cancel_on_disconnect ? &entry.control() : nullptr) {
    slot = this;
  }
  ~Live() {
    StopWatchingBrowser();
    slot = nullptr;
  }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  void WatchBrowser() {
    writer.WatchClientGone([this] { sender.BrowserLeft(Error("the browser closed the connection")); });
    watching = true;
  }
  void StopWatchingBrowser() {
    if (watching) writer.StopWatchingClient();
    watching = false;
  }

  Live*& slot;  // the request's pointer to this
  ResponseWriter& writer;
  asio::any_io_executor executor;
  Ledger::Entry entry;
  EventSender sender;
  std::optional<Heartbeat> heartbeat;  // while the reply is relayed
  std::string event;                   // the content event being sent, its room kept for the next
  bool watching = false;
};

ChatRequest::ChatRequest(const Context& context) : LogPath(context.audit->folder()), context_(&context) {}

BRINMOOR_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<Error> ChatRequest::Chat() {
  Result<gemini::ModelClient> client = gemini::OpenModelClient(context_ ? context_->api.get() : nullptr);
  if (!client.ok()) co_return client.error();

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Only a ledger that counts in a shared store waits to admit.
  std::optional<Ledger::Admission> admission;
  if (context_->ledger->Shares()) {
    asio::awaitable<Ledger::Admission> begin = context_->ledger->BeginShared(ClientIP, executor);
    admission.emplace(co_await std::move(begin));
  } else {
    admission.emplace(context_->ledger->Begin(ClientIP, executor));
  }
  const std::unique_ptr<Live> live = Admit(std::move(*admission), executor);
  if (!live) co_return Error();  // refused: the writer has the answer
  ModelTries tries(*client, OpenStream(*client, ModelTurns()), TriesSetup(), live->entry.control(), live->executor);
  const bool failed = co_await Relay(tries);
  co_await End(tries, failed);

  gemini::CloseModelClient(*client);
  co_return Error();
}
BRINMOOR_COROUTINE_FRAME_WARNING_ON

std::unique_ptr<ChatRequest::Live> ChatRequest::Admit(Ledger::Admission admission,
                                                      const asio::any_io_executor& executor) {
  if (!admission.entry) {
    // A refused chat reaches no model and leaves no audit line.
    Writer->Refuse(admission.refused);
    return nullptr;
  }
  auto live = std::make_unique<Live>(*this, std::move(*admission.entry), executor);
  Writer->OpenEventStream();
  Probe(Step::kAdmit);
  return live;
}

Turns ChatRequest::ModelTurns() const {
  Probe(Step::kTurns);
  return BuildTurns(Agent.InitialPrompt, Messages);
}

gemini::ReplyStream ChatRequest::OpenStream(gemini::ModelClient& client, Turns turns) const {
  Probe(Step::kOpenStream);
  const gemini::ModelSettings settings = AgentModelSettings(Agent.SystemPrompt, Agent.Model);
  gemini::ReplyStream stream = client.StreamReply(ModelAt(Agent.Model, context_->model_name, 0), settings,
                                                  std::move(turns.history), std::move(turns.message));
  stream.LimitText(context_->max_reply_bytes);
  return stream;
}

ModelTries::Setup ChatRequest::TriesSetup() const {
  return {.conf = &Agent.Model,
          .service_model = context_->model_name,
          .agent = Agent.AgentID,
          .retries = context_->model_retries,
          .budget = context_->model_retry_budget,
          .jitter = context_->jitter,
          .metrics = context_->ledger->metrics()};
}

asio::awaitable<bool> ChatRequest::Relay(ModelTries& tries) {
  Live& live = *live_;
  live.entry.control().SetStopHook([&tries] { tries.Interrupt(); });
  if (context_->heartbeat_interval.count() > 0) {
    live.heartbeat.emplace(live.executor, context_->heartbeat_interval, live.sender);
  }
  // A browser that leaves while the model is silent is noticed at once,
  // not at the next write.
  if (context_->cancel_on_disconnect) live.WatchBrowser();

  // Whatever fails while the reply is relayed ends that reply only: the
  // exchange still sends its end and writes its audit line.
  std::exception_ptr failure;
  try {
    co_await ReadReply(tries);
  } catch (...) {
    failure = std::current_exception();
  }
  if (live.heartbeat) live.heartbeat->Stop();
  // A comment still being written uses the writer, which goes with the exchange.
  co_await live.sender.Idle();
  live.entry.control().SetStopHook(nullptr);
  if (failure) Log().Errf("Failed to get response: %s", EscapeControls(ExceptionText(failure)));
  co_return failure != nullptr;
}

asio::awaitable<void> ChatRequest::ReadReply(ModelTries& tries) {
  // Unless the exchange is stopped, the reply is read to its end even when
  // the browser has gone: only the model's stream ends the loop, or its first
  // error (a reply past the bound on its text included). Until the reply
  // begins, a failed try may be followed by another (ModelTries).
  Live& live = *live_;
  gemini::ReplyStream& stream = tries.stream();
  int iterations = 0;
  while (live.entry.control().stop_reason() == StopReason::kNone) {
    ++iterations;
    // The events of a burst, held until its last chunk, go out before the
    // exchange waits on the model.
    if (!stream.ChunkReady() && !live.sender.TryFlush()) co_await live.sender.SendRest({});
    // The silence counts from before the record that says the wait begins.
    if (live.heartbeat) live.heartbeat->ModelWaitBegins();
    if (Debugging()) Log().Dbgf("AI response #%d", iterations);
    // Two statements, not one ?: (g++ 12 mishandles a co_await inside it).
    Result<std::optional<gemini::GenerateContentResponse>> next = Error();
    if (iterations == 1) {
      next = co_await tries.FirstChunk();
    } else if (stream.ChunkReady()) {
      next = stream.TakeChunk();  // read with an earlier chunk: no wait
    } else {
      next = co_await stream.NextChunk();
    }
    if (live.heartbeat) live.heartbeat->ModelWaitEnds();
    if (!next.ok()) {
      if (!live.sender.TryFlush()) co_await live.sender.SendRest({});
      ReadFailed(stream, next.error());
      break;
    }
    if (!next->has_value()) break;
    Probe(Step::kRelay);
    // Chunks read already follow at once: their events go out with these.
    const bool more = stream.ChunkReady();
    if (const std::vector<gemini::Part>* parts = ContentParts(**next)) {
      for (std::size_t i = 0; i < parts->size(); ++i) {
        if (!SendPart(live.sender, (*parts)[i], static_cast<int>(i) + 1, more || i + 1 < parts->size(), live.event)) {
          co_await live.sender.SendRest(live.event);
        }
      }
    }
  }
  if (!live.sender.TryFlush()) co_await live.sender.SendRest({});
  Log().Dbgf("AI Response took %d iterations", iterations);
}

void ChatRequest::ReadFailed(const gemini::ReplyStream& stream, const Error& err) const {
  switch (live_->entry.control().stop_reason()) {
    case StopReason::kShutdown:
      Log().Wrnf("Stopped reading the model: the service is stopping and the grace time is over");
      break;
    case StopReason::kBrowserGone: break;  // said when it was noticed
    case StopReason::kNone:
      Log().Errf("Failed to get response: %s", EscapeControls(FaultText(stream, err, context_->model_name)));
      break;
  }
}

asio::awaitable<void> ChatRequest::End(const ModelTries& tries, bool failed) {
  Probe(Step::kEnd);
  Live& live = *live_;
  const gemini::ReplyStream& stream = tries.stream();
  // The page learns why the reply stopped short, or that none came, before
  // the usage event.
  const gemini::ReplyFault& fault = stream.Fault();
  if (const std::string event = ReplyEndEvent(stream, failed); !event.empty()) {
    co_await live.sender.Send(event);
  }

  const ChatSummary summary = Summarize(stream.MergedReply(), stream.BlockedFeedback(), Blocked(fault));
  if (Debugging()) Log().Dbgf("usage: %+v", &summary.Usage);
  co_await live.sender.Send(UsageEvent(summary.Usage));
  co_await live.sender.Send(kDoneMarker);
  live.StopWatchingBrowser();

  Audit(summary, tries.OtherModel());
  ExchangeEnd end = EndOf(live.entry.control().stop_reason(), failed, stream);
  end.agent = Agent.AgentID;
  end.tokens = Tokens(stream.LastUsage());
  live.entry.End(end);
}

asio::awaitable<void> ChatRequest::WriteResp(const gemini::GenerateContentResponse& resp) {
  const std::vector<gemini::Part>* parts = ContentParts(resp);
  if (parts == nullptr) co_return;
  // Outside Chat the events go straight to the writer; the first failure is logged.
  std::optional<EventSender> direct;
  if (live_ == nullptr) direct.emplace(*Writer, co_await asio::this_coro::executor, nullptr);
  EventSender& sender = live_ != nullptr ? live_->sender : *direct;
  std::string own_event;
  std::string& event = live_ != nullptr ? live_->event : own_event;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (!SendPart(sender, (*parts)[i], static_cast<int>(i) + 1, /*more=*/false, event)) {
      co_await sender.SendRest(event);
    }
  }
}

bool ChatRequest::SendPart(EventSender& sender, const gemini::Part& part, int number, bool more, std::string& event) {
  if (Debugging()) Log().Dbgf("  - AI response part #%d: %s", number, RecordText(part.Text));
  if (sender.BrowserGone()) return true;
  if (live_ != nullptr) live_->entry.EventRelayed();
  ClearKeeping(event, kKeptEventBytes);
  AppendContentEvent(event, part.Text);
  return sender.TrySend(event, more);
}

bool ChatRequest::EnsureLogPath() const { return EnsureAuditFolder(LogPath); }

void ChatRequest::Audit(const ChatSummary& summary, std::string_view model) const {
  Probe(Step::kAudit);
  context_->audit->Append(Agent.AgentID, LogEntry(summary, model));
}

MessageLogEntry ChatRequest::LogEntry(const ChatSummary& summary, std::string_view model) const {
  MessageLogEntry entry;
  entry.Timestamp = std::chrono::system_clock::now();
  entry.UserMsg = Messages.empty() ? std::string() : Messages.back().Msg;
  entry.ModelMsg = summary.ModelText;
  entry.Feedback = summary.Feedback;
  entry.Usage = summary.Usage;
  entry.ClientIP = ClientIP;
  entry.ClientUserAgent = ClientUserAgent;
  entry.Model = model;
  return entry;
}

void ChatRequest::Probe(Step step) const {
  if (context_->probe) context_->probe(step);
}

}  // namespace brinmoor::exchange
