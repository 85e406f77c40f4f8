// The model client of one chat exchange: OpenModelClient, StreamReply,
// NextChunk, MergedReply, CloseModelClient. A ReplyStream reads one streamed
// reply chunk by chunk, stops at the first error for good (blocked chunks
// included), and keeps the merged reply of what it delivered.
//
// Threads: a client and its streams belong to one exchange; NextChunk is
// awaited by that exchange's coroutine, which resumes on its own executor.
// The transfer runs on that executor's io_context (upstream.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "gemini/merge.h"
#include "gemini/request.h"
#include "gemini/types.h"
#include "gemini/upstream.h"

namespace brinmoor::gemini {

class ReplyStream {
 public:
  ReplyStream(ReplyStream&&) noexcept = default;
  ReplyStream& operator=(ReplyStream&&) noexcept = default;
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;
  ~ReplyStream() = default;  // stops a transfer that still runs

  // A chunk with its content (nullopt: the reply is complete), or an error:
  // transport failure, error answer, unreadable or blocked chunk. Errors
  // stick: every later call gives the same one. One call at a time.
  asio::awaitable<Result<std::optional<GenerateContentResponse>>> NextChunk();

  // Bounds the reply's text (every part of every candidate, added up) at
  // `bytes`. The chunk that passes the bound is delivered cut at it (on a
  // character boundary), the model's connection is closed, and the next
  // NextChunk gives the error that names the bound.
  void LimitText(std::size_t bytes) { text_limit_ = bytes; }

  // The merge of all chunks delivered so far; null before the first.
  const GenerateContentResponse* MergedReply() const { return merger_.Merged(); }

  // The prompt feedback of the chunk whose blocked prompt ended the stream;
  // null unless that happened.
  const PromptFeedback* BlockedFeedback() const { return blocked_feedback_ ? &*blocked_feedback_ : nullptr; }

 private:
  friend class ModelClient;
  // The request that the first NextChunk sends.
  struct Request {
    Upstream* upstream;
    std::string url;
    std::string api_key;
    std::string body;
  };
  explicit ReplyStream(Request request) : request_(std::move(request)) {}

  std::optional<Request> request_;
  std::unique_ptr<Transfer> transfer_;
  ReplyMerger merger_;
  std::size_t text_limit_ = SIZE_MAX;
  std::size_t text_bytes_ = 0;  // delivered so far
  Error error_;
  bool ended_ = false;
  std::optional<PromptFeedback> blocked_feedback_;
};

class ModelClient {
 public:
  ModelClient(ModelClient&&) noexcept = default;
  ModelClient& operator=(ModelClient&&) noexcept = default;
  ModelClient(const ModelClient&) = delete;
  ModelClient& operator=(const ModelClient&) = delete;

  // Prepares one streaming generation request: `history` and then `message`
  // as a "user" turn, with `settings`. The request goes out with the stream's
  // first NextChunk, from the io_context of the awaiting coroutine; its
  // failures show in that NextChunk.
  ReplyStream StreamReply(std::string_view model_name, const ModelSettings& settings, std::vector<Content> history,
                          std::vector<Part> message);

 private:
  friend Result<ModelClient> OpenModelClient(std::string_view api_key);
  friend void CloseModelClient(ModelClient& client);
  ModelClient(std::string api_key, Upstream* upstream) : api_key_(std::move(api_key)), upstream_(upstream) {}

  std::string api_key_;
  Upstream* upstream_;
};

// A client that authenticates every request with `api_key`; an error when
// the key is empty or the upstream loop cannot run.
Result<ModelClient> OpenModelClient(std::string_view api_key);

// Ends the client's use; its streams should be gone by then.
void CloseModelClient(ModelClient& client);

}  // namespace brinmoor::gemini
