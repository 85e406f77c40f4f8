#include "gemini/client.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/format.h"
#include "gemini/chunk.h"

namespace brinmoor::gemini {

using NextResult = Result<std::optional<GenerateContentResponse>>;

namespace {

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

asio::awaitable<NextResult> ReplyStream::NextChunk() {
  if (error_) co_return error_;
  if (ended_) co_return std::optional<GenerateContentResponse>();
  if (request_) {
    Request r = std::move(*request_);
    request_.reset();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    transfer_ = r.upstream->Post(executor, std::move(r.url), std::move(r.api_key), std::move(r.body));
  }
  StreamItem item = co_await transfer_->Next();
  switch (item.kind) {
    case StreamItem::Kind::kEnd:
      ended_ = true;
      co_return std::optional<GenerateContentResponse>();
    case StreamItem::Kind::kError:
      error_ = item.error;
      co_return error_;
    case StreamItem::Kind::kEvent:
      break;
  }
  Result<GenerateContentResponse> chunk = ParseChunk(item.data);
  if (!chunk.ok()) {
    error_ = chunk.error();
  } else if (Error blocked = BlockedError(*chunk)) {
    if (chunk->PromptFeedback && chunk->PromptFeedback->BlockReason != 0) blocked_feedback_ = chunk->PromptFeedback;
    error_ = blocked;
  }
  if (error_) {
    transfer_->Cancel();  // nothing more will be read
    co_return error_;
  }
  const std::size_t bytes = TextBytes(*chunk), room = text_limit_ - text_bytes_;
  if (bytes > room) {
    text_bytes_ += CutText(*chunk, room);
    error_ = Errorf("model API reply: longer than %d bytes of text, the most one exchange keeps "
                    "(BRINMOOR_MAX_REPLY_BYTES); stopped reading",
                    text_limit_);
    transfer_->Cancel();  // closes the model's connection
  } else {
    text_bytes_ += bytes;
  }
  merger_.Add(*chunk);
  co_return std::optional<GenerateContentResponse>(std::move(*chunk));
}

ReplyStream ModelClient::StreamReply(std::string_view model_name, const ModelSettings& settings,
                                     std::vector<Content> history, std::vector<Part> message) {
  history.push_back(Content{"user", std::move(message)});
  std::string body = BuildRequestBody(settings, history);
  return ReplyStream(
      ReplyStream::Request{upstream_, StreamURL(upstream_->options().BaseURL, model_name), api_key_, std::move(body)});
}

Result<ModelClient> OpenModelClient(std::string_view api_key) {
  if (api_key.empty()) return Error("model client: no API key");
  Result<Upstream*> upstream = Upstream::Get();
  if (!upstream.ok()) return Errorf("model client: %w", upstream.error());
  return ModelClient(std::string(api_key), *upstream);
}

void CloseModelClient(ModelClient& client) { client.api_key_.clear(); }

}  // namespace brinmoor::gemini
