#include "gemini/client.h"

#include <boost/asio/this_coro.hpp>

#include "base/format.h"
#include "gemini/chunk.h"

namespace brinmoor::gemini {

using NextResult = Result<std::optional<GenerateContentResponse>>;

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
