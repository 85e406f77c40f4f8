// The model client of one chat exchange: OpenModelClient, StreamReply,
// NextChunk, MergedReply, CloseModelClient. A ReplyStream sends one
// streaming generation request through the service's HTTP client (net/)
// and reads the reply chunk by chunk: the next bytes are read from the model
// only when the exchange asks for the next chunk, so a slow browser holds
// back its own stream and nothing else. It stops at the first error for good
// (blocked chunks included) and keeps the merged reply of what it delivered.
//
// Threads: a ModelApi is made once by main and then shared read-only. A
// client and its streams belong to one exchange; NextChunk is awaited by
// that exchange's coroutine and runs on its executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "gemini/merge.h"
#include "gemini/request.h"
#include "gemini/sse_reader.h"
#include "gemini/types.h"
#include "net/client.h"

namespace brinmoor::gemini {

namespace asio = boost::asio;

// The address, key and stall limit come from the settings: no default here.
struct ModelApiOptions {
  std::string BaseURL;
  std::string ApiKey;
  // No byte from the model for this long fails the reply; only time spent
  // waiting on the model counts, never time spent waiting on the browser.
  std::chrono::seconds StallTimeout{};
  std::size_t MaxEventBytes = SseReader::kDefaultMaxEventBytes;
};

// The model API as the service reaches it: its address, the key and the
// HTTP client. Made once; every exchange's client uses it.
class ModelApi {
 public:
  // An error when the base address is not an http or https URL, or the
  // stall limit is not above zero.
  static Result<std::shared_ptr<const ModelApi>> New(std::shared_ptr<const net::Client> http, ModelApiOptions options);

  const ModelApiOptions& options() const { return options_; }
  const net::Client& http() const { return *http_; }
  const net::Url& base() const { return base_; }

  ModelApi(std::shared_ptr<const net::Client> http, ModelApiOptions options, net::Url base)
      : http_(std::move(http)), options_(std::move(options)), base_(std::move(base)) {}

 private:
  std::shared_ptr<const net::Client> http_;
  ModelApiOptions options_;
  net::Url base_;
};

// Why a reply ended before its end, in terms the person chatting can be
// told; set with the stream's first error.
struct ReplyFault {
  enum class Kind {
    kNone,
    kErrorAnswer,       // an error status, or an error event in the reply
    kUnexpectedAnswer,  // a redirect, or a success that is no event stream
    kTransport,         // the way to the model failed (address, connect, TLS, reset)
    kStalled,           // the model sent nothing for the stall timeout
    kMalformed,         // an event that is no reply chunk
    kBlockedPrompt,     // the model refused the prompt
    kBlockedReply,      // the model stopped its reply (safety, recitation)
    kTooLong,           // past the bound on a reply's text
    kInterrupted,       // Interrupt was called: the exchange stopped reading
  };
  Kind kind = Kind::kNone;
  // The HTTP status of an error or unexpected answer, or the code of an
  // error event in the reply; 0 for every other kind.
  int status = 0;
  // For an error answer: the API's own words on it ("NOT_FOUND: ..."),
  // empty when it gave none.
  std::string api_text{};
  // For kTooLong: the bound on the reply's text, in bytes.
  std::size_t limit_bytes = 0;
  // For an error answer: the wait it asks for before another try
  // ("Retry-After", else the API's RetryInfo), when it asks.
  std::optional<std::chrono::milliseconds> asked_wait{};
};

class ReplyStream : private net::BodySink {
 public:
  ReplyStream(ReplyStream&&) noexcept = default;
  ReplyStream& operator=(ReplyStream&&) noexcept = default;
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;
  ~ReplyStream() = default;  // closes a model connection that is still being read

  // A chunk with its content (nullopt: the reply is complete), or an error:
  // transport failure, error answer, unreadable or blocked chunk. Errors
  // stick: every later call gives the same one. One call at a time.
  asio::awaitable<Result<std::optional<GenerateContentResponse>>> NextChunk();

  // What the next NextChunk gives is at hand, without reading the model: a
  // chunk that came with the bytes of an earlier one, the reply's end or
  // its error. Each read from the model takes in every event it brought.
  bool ChunkReady() const;
  // What NextChunk would give, when ChunkReady(), without a wait.
  Result<std::optional<GenerateContentResponse>> TakeChunk();

  // Bounds the reply's text (every part of every candidate, added up) at
  // `bytes`. The chunk that passes the bound is delivered cut at it (on a
  // character boundary), the model's connection is closed, and the next
  // NextChunk gives the error that names the bound.
  void LimitText(std::size_t bytes) { text_limit_ = bytes; }

  // Stops reading the model at once and closes its connection: the pending
  // or next NextChunk fails (ReplyFault::kInterrupted). Call on the
  // stream's executor, also while a NextChunk is awaited.
  void Interrupt();

  // The merge of all chunks delivered so far; null before the first.
  const GenerateContentResponse* MergedReply() const { return merger_.Merged(); }

  // The prompt feedback of the chunk whose blocked prompt ended the stream;
  // null unless that happened.
  const PromptFeedback* BlockedFeedback() const { return blocked_feedback_ ? &*blocked_feedback_ : nullptr; }

  // What ended the reply early; kind kNone while it has not failed.
  const ReplyFault& Fault() const { return fault_; }
  // The status of the model's answer, 0 before one came.
  int AnswerStatus() const { return answer_status_; }
  // The model the request asked for, as named to StreamReply.
  const std::string& ModelName() const { return model_name_; }
  // The reply was read to its end.
  bool Complete() const { return ended_; }
  // From sending the request to the answer's head; nullopt before an answer.
  std::optional<Clock::duration> TimeToAnswer() const { return time_to_answer_; }
  // The usage of the last chunk delivered that carried one (the API's
  // running totals: the last are the real ones); nullopt before.
  const std::optional<UsageMetadata>& LastUsage() const { return last_usage_; }

 private:
  friend class ModelClient;
  ReplyStream(const ModelApi* api, std::string model_name, net::Url url, std::string body)
      : api_(api),
        model_name_(std::move(model_name)),
        url_(std::move(url)),
        body_(std::move(body)),
        reader_(api->options().MaxEventBytes) {}

  // Sends the request and checks the answer's head.
  asio::awaitable<Error> Start();
  // Bytes of the reply's body, straight from the read buffer: split into events.
  void Take(std::string_view bytes) override;
  // Fails the stream for good and closes the model's connection. `status`
  // below 0: the answer's status for the kinds that carry one.
  Error Fail(Error error, ReplyFault::Kind kind, int status = -1);

  const ModelApi* api_;
  std::string model_name_;  // as asked for
  net::Url url_;
  std::string body_;  // sent by the first NextChunk; kept for another try until a chunk comes
  bool started_ = false;
  // Apart from the stream, so that its address outlives a move; declared
  // before the response, which points at it until it is gone.
  std::unique_ptr<net::Interrupt> interrupt_ = std::make_unique<net::Interrupt>();
  std::unique_ptr<net::Response> response_;
  SseReader reader_;
  SseEvents events_;  // read, not yet delivered; its room kept for the next read
  std::size_t next_event_ = 0;
  Error fault_after_events_;  // an event-stream fault, given once the events before it are out
  bool body_done_ = false;    // the reply's body was read to its end
  ReplyMerger merger_;
  std::size_t text_limit_ = SIZE_MAX;
  std::size_t text_bytes_ = 0;  // delivered so far
  Error error_;
  ReplyFault fault_;
  bool ended_ = false;
  std::optional<PromptFeedback> blocked_feedback_;
  int answer_status_ = 0;
  std::optional<Clock::duration> time_to_answer_;
  std::optional<UsageMetadata> last_usage_;
};

class ModelClient {
 public:
  ModelClient(ModelClient&&) noexcept = default;
  ModelClient& operator=(ModelClient&&) noexcept = default;
  ModelClient(const ModelClient&) = delete;
  ModelClient& operator=(const ModelClient&) = delete;

  // Prepares one streaming generation request: `history` and then `message`
  // as a "user" turn, with `settings`. The request goes out with the stream's
  // first NextChunk; its failures show in that NextChunk.
  ReplyStream StreamReply(std::string_view model_name, const ModelSettings& settings, std::vector<Content> history,
                          std::vector<Part> message);
  // The request of `tried`, a stream that failed before its first chunk,
  // prepared anew for `model_name` (the same model, or another).
  ReplyStream StreamAgain(ReplyStream&& tried, std::string_view model_name);

 private:
  friend Result<ModelClient> OpenModelClient(const ModelApi* api);
  friend void CloseModelClient(ModelClient& client);
  explicit ModelClient(const ModelApi* api) : api_(api) {}

  const ModelApi* api_;
};

// A client of `api` that authenticates every request with its key; an
// error when there is no api or no key.
Result<ModelClient> OpenModelClient(const ModelApi* api);

// Ends the client's use; its streams should be gone by then.
void CloseModelClient(ModelClient& client);

}  // namespace brinmoor::gemini
