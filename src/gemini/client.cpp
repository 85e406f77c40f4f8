#include "gemini/client.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/format.h"
#include "gemini/chunk.h"
#include "gemini/retry_info.h"

namespace brinmoor::gemini {

using NextResult = Result<std::optional<GenerateContentResponse>>;

namespace {

// An error answer's body is kept up to this size for its message.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

// A failure of the way to the model, in the words operators know from the
// service's records; or an answer whose framing passed a bound of the
// HTTP client's, which is the model's fault.
Error TransportError(const Error& err, std::chrono::seconds stall) {
  if (err.code() == ETIMEDOUT) {
    return Errorf("model API request failed: Operation too slow: the model sent no data for %ds", stall.count());
  }
  if (err.code() == EMSGSIZE) return Errorf("model API reply: %v", err);
  return Errorf("model API request failed: %v", err);
}

std::size_t TextBytes(const GenerateContentResponse& chunk) {
  std::size_t total = 0;
  for (const Candidate& candidate : chunk.Candidates) {
    if (!candidate.Content) continue;
    for (const Part& part : candidate.Content->Parts) total += part.Text.size();
  }
  return total;
}

// Cuts the chunk's text to at most `room` bytes, never inside a UTF-8
// sequence; gives the bytes it keeps.
std::size_t CutText(GenerateContentResponse& chunk, std::size_t room) {
  std::size_t kept = 0;
  for (Candidate& candidate : chunk.Candidates) {
    if (!candidate.Content) continue;
    for (Part& part : candidate.Content->Parts) {
      std::size_t keep = std::min(part.Text.size(), room - kept);
      if (keep < part.Text.size()) {
        while (keep > 0 && (static_cast<unsigned char>(part.Text[keep]) & 0xC0) == 0x80) --keep;
        part.Text.resize(keep);
      }
      kept += keep;
    }
  }
  return kept;
}

}  // namespace

Result<std::shared_ptr<const ModelApi>> ModelApi::New(std::shared_ptr<const net::Client> http,
                                                      ModelApiOptions options) {
  Result<net::Url> base = net::ParseUrl(options.BaseURL);
  if (!base) return Errorf("model API address: %w", base.error());
  if (options.StallTimeout <= std::chrono::seconds(0)) return Error("model API: the stall limit must be above zero");
  return std::shared_ptr<const ModelApi>(std::make_shared<ModelApi>(std::move(http), std::move(options), *base));
}

void ReplyStream::Interrupt() { interrupt_->Fire(); }

Error ReplyStream::Fail(Error error, ReplyFault::Kind kind, int status) {
  // Whatever the interrupted read reports, the interruption is the cause.
  if (interrupt_->Fired()) {
    kind = ReplyFault::Kind::kInterrupted;
    status = 0;
    error = Error("model API reply: interrupted; stopped reading");
  }
  // The API, or whatever answers in its place, may repeat the key in an
  // error text; from here the text goes to records.
  const std::string& key = api_->options().ApiKey;
  if (!key.empty() && error.message().find(key) != std::string::npos) {
    error = Error(RedactSecret(error.message(), key), {}, error.code());
  }
  error_ = std::move(error);
  fault_.kind = kind;
  // Only an answer that is itself the failure gives its status.
  const bool answer = kind == ReplyFault::Kind::kErrorAnswer || kind == ReplyFault::Kind::kUnexpectedAnswer;
  fault_.status = status >= 0 ? status : answer && response_ ? response_->Status() : 0;
  if (response_) response_->Close();
  return error_;
}

namespace {
ReplyFault::Kind TransportKind(const Error& err) {
  switch (err.code()) {
    case ETIMEDOUT: return ReplyFault::Kind::kStalled;
    case EMSGSIZE: return ReplyFault::Kind::kMalformed;
    default: return ReplyFault::Kind::kTransport;
  }
}

// The first `limit` bytes of `body` with the key redacted: redacted before
// the cut, and a start of the key left at the cut's end dropped, so that no
// part of the key survives the cut.
std::string RedactedCut(const std::string& body, std::size_t limit, std::string_view key) {
  std::string text = RedactSecret(body, key);
  if (body.size() < limit) return text;
  text.resize(std::min(text.size(), limit));
  for (std::size_t n = std::min(key.empty() ? 0 : key.size() - 1, text.size()); n > 0; --n) {
    if (std::string_view(text).ends_with(key.substr(0, n))) {
      text.resize(text.size() - n);
      break;
    }
  }
  return text;
}
}  // namespace

asio::awaitable<Error> ReplyStream::Start() {
  const ModelApiOptions& o = api_->options();
  net::Request request;
  request.method = "POST";
  request.content_type = "application/json";
  request.headers = {{"x-goog-api-key", o.ApiKey}};
  request.body = std::move(body_);
  const Clock::time_point sent_at = Clock::now();
  Result<std::unique_ptr<net::Response>> sent =
      co_await api_->http().Send(url_, request, o.StallTimeout, interrupt_.get());
  body_ = std::move(request.body);  // for another try, should this one fail before its reply
  if (!sent) co_return Fail(TransportError(sent.error(), o.StallTimeout), TransportKind(sent.error()));
  response_ = std::move(*sent);
  time_to_answer_ = Clock::now() - sent_at;

  const int status = response_->Status();
  answer_status_ = status;
  if (status >= 400) {
    std::string body;
    for (std::string piece; body.size() < kMaxErrorBody;) {
      if (co_await response_->Read(piece, o.StallTimeout)) break;  // the status says enough
      if (piece.empty()) break;
      body += piece;
    }
    fault_.api_text = ApiErrorText(RedactedCut(body, kMaxErrorBody, o.ApiKey));
    fault_.asked_wait = RetryAfterField(response_->Header("Retry-After"));
    if (!fault_.asked_wait) fault_.asked_wait = RetryInfoDelay(body);
    const std::string& text = fault_.api_text;
    co_return Fail(text.empty() ? Errorf("model API answered status %d", status)
                                : Errorf("model API answered status %d: %s", status, text),
                   ReplyFault::Kind::kErrorAnswer);
  }
  // A redirect is never followed: the key goes to the configured address only.
  if (status >= 300) {
    co_return Fail(Errorf("model API answered status %d, a redirect (not followed)", status),
                   ReplyFault::Kind::kUnexpectedAnswer);
  }
  const std::string_view type = response_->Header("Content-Type");
  if (status < 200 || !EqualFoldAscii(MediaType(type), "text/event-stream")) {
    co_return Fail(
        Errorf("model API answered status %d with Content-Type %q, not an event stream", status, std::string(type)),
        ReplyFault::Kind::kUnexpectedAnswer);
  }
  co_return Error();
}

void ReplyStream::Take(std::string_view bytes) {
  if (fault_after_events_) return;  // the reader is spent
  if (Error bad = reader_.Feed(bytes, events_)) fault_after_events_ = Errorf("model API reply: %v", bad);
}

bool ReplyStream::ChunkReady() const {
  return error_ || ended_ || interrupt_->Fired() || next_event_ < events_.size() || fault_after_events_ || body_done_;
}

asio::awaitable<NextResult> ReplyStream::NextChunk() {
  if (!ChunkReady()) {
    if (!started_) {
      started_ = true;
      if (Error err = co_await Start()) co_return err;  // failed by Start
    }
    const std::chrono::seconds stall = api_->options().StallTimeout;
    events_.clear();  // every one delivered
    next_event_ = 0;
    while (!ChunkReady()) {
      if (Error err = co_await response_->ReadInto(*this, stall)) {
        co_return Fail(TransportError(err, stall), TransportKind(err));
      }
      body_done_ = response_->Ended();
    }
  }
  co_return TakeChunk();
}

NextResult ReplyStream::TakeChunk() {
  if (error_) return error_;
  if (ended_) return std::optional<GenerateContentResponse>();
  if (interrupt_->Fired()) return Fail(Error(), ReplyFault::Kind::kInterrupted);
  if (next_event_ >= events_.size()) {
    // A fault of the event stream comes once the events before it are out.
    if (fault_after_events_) return Fail(fault_after_events_, ReplyFault::Kind::kMalformed);
    // (A caller that took a chunk without asking ChunkReady finds none.)
    if (!body_done_) return Error("model API reply: no chunk read yet");
    // The reply's end: an event cut off by it is dropped.
    ended_ = true;
    response_.reset();  // read to its end: the connection may serve another exchange
    return std::optional<GenerateContentResponse>();
  }
  const std::string_view event = events_[next_event_++];
  Result<GenerateContentResponse> chunk = ParseChunk(event);
  if (!chunk.ok()) {
    // The API fails a reply under way with an error event of its own.
    if (std::optional<int> code = ApiErrorCode(event))
      return Fail(chunk.error(), ReplyFault::Kind::kErrorAnswer, *code);
    return Fail(chunk.error(), ReplyFault::Kind::kMalformed);
  }
  if (Error blocked = BlockedError(*chunk)) {
    const bool prompt = chunk->PromptFeedback && chunk->PromptFeedback->BlockReason != BlockReason::kUnspecified;
    if (prompt) blocked_feedback_ = chunk->PromptFeedback;
    // nothing more will be read
    return Fail(blocked, prompt ? ReplyFault::Kind::kBlockedPrompt : ReplyFault::Kind::kBlockedReply);
  }
  const std::size_t bytes = TextBytes(*chunk), room = text_limit_ - text_bytes_;
  if (bytes > room) {
    text_bytes_ += CutText(*chunk, room);
    // The cut chunk is delivered; the error comes with the next call.
    fault_.limit_bytes = text_limit_;
    (void)Fail(Errorf("model API reply: longer than %d bytes of text; stopped reading", text_limit_),
               ReplyFault::Kind::kTooLong);
  } else {
    text_bytes_ += bytes;
  }
  if (chunk->UsageMetadata) last_usage_ = *chunk->UsageMetadata;
  // The reply has begun: no other try will need the request again.
  if (!body_.empty()) std::string().swap(body_);
  merger_.Add(*chunk);
  return std::optional<GenerateContentResponse>(std::move(*chunk));
}

namespace {

// The parsed address of the model's stream; each thread keeps the last one
// (one service, few models), as parsing it costs more than the rest of the
// request's head.
Result<net::Url> StreamAddress(std::string_view base, std::string_view model_name) {
  struct Last {
    std::string base;
    std::string model_name;
    std::optional<Result<net::Url>> url;
  };
  thread_local Last last;
  if (!last.url || last.base != base || last.model_name != model_name) {
    last.url.emplace(net::ParseUrl(StreamURL(base, model_name)));
    last.base = base;
    last.model_name = model_name;
  }
  return *last.url;
}

}  // namespace

ReplyStream ModelClient::StreamReply(std::string_view model_name, const ModelSettings& settings,
                                     std::vector<Content> history, std::vector<Part> message) {
  history.push_back(Content{"user", std::move(message)});
  std::string body = BuildRequestBody(settings, history);
  Result<net::Url> url = StreamAddress(api_->options().BaseURL, model_name);
  ReplyStream stream(api_, std::string(model_name), url ? *url : net::Url{}, std::move(body));
  if (!url) (void)stream.Fail(Errorf("model API request failed: %v", url.error()), ReplyFault::Kind::kTransport);
  return stream;
}

ReplyStream ModelClient::StreamAgain(ReplyStream&& tried, std::string_view model_name) {
  Result<net::Url> url = StreamAddress(api_->options().BaseURL, model_name);
  ReplyStream stream(api_, std::string(model_name), url ? *url : net::Url{}, std::move(tried.body_));
  stream.LimitText(tried.text_limit_);
  if (!url) (void)stream.Fail(Errorf("model API request failed: %v", url.error()), ReplyFault::Kind::kTransport);
  return stream;
}

Result<ModelClient> OpenModelClient(const ModelApi* api) {
  if (api == nullptr) return Error("model client: no model API configured");
  if (api->options().ApiKey.empty()) return Error("model client: no API key");
  return ModelClient(api);
}

void CloseModelClient(ModelClient& client) { client.api_ = nullptr; }

}  // namespace brinmoor::gemini
