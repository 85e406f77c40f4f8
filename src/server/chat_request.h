// One chat exchange: the conversation the browser posted, relayed to the
// model as one streaming request, the reply streamed back as server-sent
// events, then one audit record appended to the agent's file.
//
// Threads: the chat handler builds a ChatRequest and awaits Chat on its
// connection's executor; nothing else touches the request meanwhile. The
// ExchangeOptions are made once by main before serving and only read after.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/agent.h"
#include "base/error.h"
#include "gemini/client.h"
#include "gemini/types.h"
#include "json/openai_message.h"

namespace brinmoor::server {

namespace asio = boost::asio;

// The most reply text one exchange keeps (and audits) before it stops
// reading the model: far above any model's output limit.
inline constexpr std::size_t kDefaultMaxReplyBytes = 4u << 20;

// What every exchange shares: the model API (address, key, HTTP client),
// the model's name and the bound on a reply. Made once by main.
struct ExchangeOptions {
  std::shared_ptr<const gemini::ModelApi> Api;
  std::string ModelName;
  std::size_t MaxReplyBytes = kDefaultMaxReplyBytes;
};

// Where an exchange's event stream goes: the HTTP answer body, adapted by
// the chat handler. Used from the exchange's own coroutine only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Writes one block of the body; an error when the client cannot take it.
  virtual asio::awaitable<Error> Write(std::string_view bytes) = 0;
  // Sends what was written to the client now.
  virtual asio::awaitable<void> Flush() = 0;
};

struct ChatSummary;

struct ChatRequest {
  std::vector<json::OpenAIMessage> Messages;  // as posted, oldest first
  agent::Agent Agent;                          // read afresh for this request
  std::string ClientIP;
  std::string ClientUserAgent;
  ResponseWriter* Writer = nullptr;            // not owned; outlives Chat
  std::string LogPath;                         // the audit folder; may be empty
  const gemini::ModelApi* Api = nullptr;       // not owned; outlives Chat
  std::string ModelName;
  std::size_t MaxReplyBytes = kDefaultMaxReplyBytes;  // the most reply text read and kept

  // Runs the whole exchange. Gives an error only when the model client
  // cannot be opened (then nothing was written); every later failure is
  // logged and the stream still ends with the usage event and "data: [DONE]".
  asio::awaitable<Error> Chat();

  // Writes the content events of one reply chunk, one write and flush each.
  asio::awaitable<void> WriteResp(const gemini::GenerateContentResponse& resp);

  // True when LogPath is a folder, creating it (and its parents) if missing.
  // Logs its failures.
  bool EnsureLogPath() const;

 private:
  // Reads the reply to its end or first error, relaying each chunk.
  asio::awaitable<void> RelayReply(gemini::ReplyStream& stream);
  // The audit step: one line in the agent's file, failures logged.
  void AppendAuditRecord(const ChatSummary& summary) const;
};

}  // namespace brinmoor::server
