// The chat route: decodes the posted conversation and runs one exchange whose
// event stream is the answer's body.
#include <string>

#include "json/openai_message.h"
#include "log/logger.h"
#include "server/chat_request.h"
#include "server/routes.h"

namespace brinmoor::server {

namespace {

constexpr std::string_view kInvalidRequestJSON = R"({"error":"invalid request"})";

// Structured types other than JSON that a client might post; the service
// speaks JSON only, so they are refused rather than silently ignored.
constexpr std::string_view kOtherStructuredTypes[] = {
    "application/x-www-form-urlencoded",
    "multipart/form-data",
    "application/xml",
    "text/xml",
    "application/x-yaml",
    "application/yaml",
    "application/toml",
    "application/x-msgpack",
    "application/msgpack",
    "application/x-protobuf",
};

// The media type: the header's value up to its first blank or ";".
std::string_view MediaType(std::string_view content_type) {
  return content_type.substr(0, content_type.find_first_of(" ;"));
}

bool IsHex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// A query that a form decoder would refuse: a ";" in a pair or a broken
// percent escape.
bool QueryParses(std::string_view q) {
  if (q.find(';') != std::string_view::npos) return false;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '%') continue;
    if (i + 2 >= q.size() || !IsHex(q[i + 1]) || !IsHex(q[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Adapts the HTTP answer to the exchange's writer. Every write goes out at
// once as one chunk, so a flush only makes sure the head is out.
class ContextWriter final : public ResponseWriter {
 public:
  explicit ContextWriter(http::Context& c) : c_(c) {}
  asio::awaitable<Error> Write(std::string_view bytes) override { return c_.Write(bytes); }
  asio::awaitable<void> Flush() override { (void)co_await c_.Flush(); }

 private:
  http::Context& c_;
};

}  // namespace

boost::asio::awaitable<void> Server::handleChat(http::Context& c) const {
  auto it = agents.find(std::string(c.Param("agentID")));
  if (it == agents.end()) {
    c.JSON(404, R"({"error":"agent not found"})");
    co_return;
  }

  std::vector<json::OpenAIMessage> messages;
  const std::string_view media = MediaType(c.GetHeader("Content-Type"));
  bool ok = true;
  if (media == "application/json") {
    auto decoded = json::DecodeChatMessages(c.Body());
    ok = decoded.ok();
    if (ok) messages = std::move(*decoded);
  } else {
    for (std::string_view other : kOtherStructuredTypes) ok = ok && media != other;
    ok = ok && QueryParses(c.RawQuery());
  }
  if (!ok) {
    c.JSON(400, kInvalidRequestJSON);
    co_return;
  }

  ContextWriter writer(c);
  ChatRequest req;
  req.Messages = std::move(messages);
  req.Agent = it->second.ReadAgent();
  // A chat never shows the avatar: its bytes need not live as long as the stream.
  std::string().swap(req.Agent.Avater);
  req.ClientIP = c.ClientIP();
  req.ClientUserAgent = std::string(c.GetHeader("User-Agent"));
  req.Writer = &writer;
  req.LogPath = logPath;

  c.Header("Content-Type", "text/event-stream");
  if (Error err = co_await req.Chat(); err) {
    log::T("server/chat").Errf("Failed to chat: %v", err);
    c.Data(500, "text/event-stream", "");
  }
}

}  // namespace brinmoor::server
