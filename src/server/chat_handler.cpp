// The chat route: holds the posted body's bytes, decodes the conversation and
// hands it to one exchange (exchange/chat_request.h), which admits the chat
// and answers it: with its event stream, or with the refusal.
#include <string>

#include "base/ascii.h"
#include "exchange/chat_request.h"
#include "exchange/limits.h"
#include "json/openai_message.h"
#include "log/logger.h"
#include "server/context_writer.h"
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
  exchange::ChatLimits::Admission body_bytes = exchange.ledger->AdmitBody(c.ClientIP(), c.Body().size());
  if (!body_bytes.admitted) {
    AnswerRefused(c, body_bytes.refused);
    co_return;
  }
  auto messages = json::DecodeChatMessages(c.Body());
  if (!messages) {
    c.JSON(400, kInvalidRequestJSON);
    co_return;
  }

  ContextWriter writer(c);
  exchange::ChatRequest req(exchange);
  req.Messages = std::move(*messages);
  req.Agent = it->second.ReadChatAgent();
  req.ClientIP = c.ClientIP();
  req.ClientUserAgent = std::string(c.GetHeader("User-Agent"));
  req.Writer = &writer;
  if (Error err = co_await req.Chat(); err) {
    log::T("server/chat").Errf("Failed to chat: %s", EscapeControls(err.message()));
    c.Data(500, "text/event-stream", "");
  }
}

}  // namespace brinmoor::server
