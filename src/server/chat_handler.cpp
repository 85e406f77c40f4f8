// The chat route: decodes the posted conversation and runs one exchange whose
// event stream is the answer's body.
#include <string>

#include "base/ascii.h"
#include "json/openai_message.h"
#include "log/logger.h"
#include "server/chat_request.h"
#include "server/limits.h"
#include "server/routes.h"

namespace brinmoor::server {

namespace {

constexpr std::string_view kInvalidRequestJSON = R"({"error":"invalid request"})";

// True for "application/json" in any letter case, with or without
// parameters. Anything else is refused before a model is asked: a browser
// posts text/plain, form and multipart bodies from any web page without
// asking the user, so accepting them would let any site spend the key.
bool IsJSONContentType(std::string_view content_type) {
  return EqualFoldAscii(MediaType(content_type), "application/json");
}

// Adapts the HTTP answer to the exchange's writer. Every write goes out at
// once as one chunk, so a flush only makes sure the head is out.
class ContextWriter final : public ResponseWriter {
 public:
  explicit ContextWriter(http::Context& c) : c_(c) {}
  asio::awaitable<Error> Write(std::string_view bytes) override { return c_.Write(bytes); }
  asio::awaitable<void> Flush() override { (void)co_await c_.Flush(); }
  void WatchClientGone(std::function<void()> on_gone) override { c_.WatchClientClose(std::move(on_gone)); }
  void StopWatchingClient() override { c_.StopWatchingClient(); }

 private:
  http::Context& c_;
};

// The answer to a chat that the limits refuse.
void AnswerRefused(http::Context& c, const ChatLimits::Admission& refused) {
  c.Header("Retry-After", std::to_string(refused.retry_after_seconds));
  c.JSON(refused.status, refused.body);
}

}  // namespace

boost::asio::awaitable<void> Server::handleChat(http::Context& c) const {
  // The table of this moment: a reload meanwhile changes nothing for this exchange.
  const std::shared_ptr<const agent::AgentTable> table = Agents();
  auto it = table->find(std::string(c.Param("agentID")));
  if (it == table->end()) {
    c.JSON(404, R"({"error":"agent not found"})");
    co_return;
  }

  if (!IsJSONContentType(c.GetHeader("Content-Type"))) {
    c.JSON(400, kInvalidRequestJSON);
    co_return;
  }
  // The body counts against the bytes of bodies held at once until the
  // exchange has ended: its turns, model request and audit line come from it.
  ChatMemory::Reservation body_bytes;
  if (exchange.Limits != nullptr) {
    ChatLimits::Admission admission = exchange.Limits->AdmitBody(c.ClientIP(), c.Body().size());
    if (!admission.admitted) {
      AnswerRefused(c, admission);
      co_return;
    }
    body_bytes = std::move(admission.memory);
  }
  auto messages = json::DecodeChatMessages(c.Body());
  if (!messages) {
    c.JSON(400, kInvalidRequestJSON);
    co_return;
  }

  // A refused chat reaches no model and leaves no audit line. The ticket
  // holds the chat's places until the exchange has ended.
  ChatLimits::Ticket ticket;
  if (exchange.Limits != nullptr) {
    ChatLimits::Admission admission = exchange.Limits->Admit(c.ClientIP());
    if (!admission.admitted) {
      AnswerRefused(c, admission);
      co_return;
    }
    ticket = std::move(admission.ticket);
  }

  ContextWriter writer(c);
  ChatRequest req;
  req.Messages = std::move(*messages);
  req.Agent = it->second.ReadAgent();
  // A chat never shows the avatar: its bytes need not live as long as the stream.
  std::string().swap(req.Agent.Avater);
  req.ClientIP = c.ClientIP();
  req.ClientUserAgent = std::string(c.GetHeader("User-Agent"));
  req.Writer = &writer;
  req.LogPath = log_path;
  req.Api = exchange.Api.get();
  req.ModelName = exchange.ModelName;
  req.MaxReplyBytes = exchange.MaxReplyBytes;
  req.HeartbeatInterval = exchange.HeartbeatInterval;
  req.CancelOnDisconnect = exchange.CancelOnDisconnect;
  req.Exchanges = exchange.Exchanges.get();
  req.Metrics = exchange.Metrics;

  c.Header("Content-Type", "text/event-stream");
  if (Error err = co_await req.Chat(); err) {
    log::T("server/chat").Errf("Failed to chat: %s", EscapeControls(err.message()));
    c.Data(500, "text/event-stream", "");
  }
}

}  // namespace brinmoor::server
