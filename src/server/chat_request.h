// One chat exchange: the conversation the browser posted, relayed to the
// model as one streaming request, the reply streamed back as server-sent
// events, then one audit record appended to the agent's file.
//
// Threads: the chat handler builds a ChatRequest and awaits Chat on its
// connection's executor; nothing else touches the request meanwhile but the
// exchange's own heartbeat and stop, which run on that executor too. The
// ExchangeOptions are made once by main before serving and only read after.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/agent.h"
#include "base/error.h"
#include "gemini/client.h"
#include "gemini/types.h"
#include "json/openai_message.h"
#include "metrics/metrics.h"
#include "server/exchanges.h"

namespace brinmoor::server {

namespace asio = boost::asio;

class ChatLimits;

// The most reply text one exchange keeps (and audits) before it stops
// reading the model: far above any model's output limit.
inline constexpr std::size_t kDefaultMaxReplyBytes = 4u << 20;

// The silence of the model after which the event stream carries a comment
// line, so that proxies and load balancers do not end it as idle.
inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{15};

// The comment line of the heartbeat; a reader of the stream skips it.
inline constexpr std::string_view kHeartbeatComment = ": keep-alive\n\n";

// What every exchange shares: the model API (address, key, HTTP client),
// the model's name, the bound on a reply, the heartbeat, what a departed
// browser does, the registry of open exchanges, the metrics and the limits
// on chats. Made once by main.
struct ExchangeOptions {
  std::shared_ptr<const gemini::ModelApi> Api;
  std::string ModelName;
  std::size_t MaxReplyBytes = kDefaultMaxReplyBytes;
  std::chrono::seconds HeartbeatInterval = kDefaultHeartbeatInterval;
  bool CancelOnDisconnect = false;
  std::shared_ptr<OpenExchanges> Exchanges;  // null: exchanges are not tracked
  metrics::Metrics* Metrics = nullptr;       // not owned; null: nothing counted
  ChatLimits* Limits = nullptr;              // not owned; null: no limit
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
  // Calls `on_gone` once the client has closed the connection; by default
  // the client's leaving shows only in failing writes.
  virtual void WatchClientGone(std::function<void()> on_gone) { (void)on_gone; }
  // Ends that watch; called once the exchange writes nothing more.
  virtual void StopWatchingClient() {}
};

struct ChatSummary;

struct ChatRequest {
  std::vector<json::OpenAIMessage> Messages;  // as posted, oldest first
  agent::Agent Agent;                         // read afresh for this request
  std::string ClientIP;
  std::string ClientUserAgent;
  ResponseWriter* Writer = nullptr;       // not owned; outlives Chat
  std::string LogPath;                    // the audit folder; may be empty
  const gemini::ModelApi* Api = nullptr;  // not owned; outlives Chat
  std::string ModelName;
  std::size_t MaxReplyBytes = kDefaultMaxReplyBytes;  // the most reply text read and kept
  metrics::Metrics* Metrics = nullptr;                // not owned; may be null
  // A comment line after this much silence of the model, then again after
  // each such stretch; zero: none.
  std::chrono::seconds HeartbeatInterval{0};
  // A write that fails (the browser has gone) stops the reading of the model.
  bool CancelOnDisconnect = false;
  OpenExchanges* Exchanges = nullptr;  // not owned; outlives Chat; may be null

  ChatRequest();
  ~ChatRequest();
  ChatRequest(ChatRequest&&) noexcept;
  ChatRequest& operator=(ChatRequest&&) noexcept;

  // Runs the whole exchange. Gives an error only when the model client
  // cannot be opened (then nothing was written); every later failure is
  // logged and the stream still ends with the usage event and "data: [DONE]"
  // (unless the browser has gone and CancelOnDisconnect is set). Between its
  // start and its end the exchange is one of Exchanges' open ones.
  asio::awaitable<Error> Chat();

  // Writes the content events of one reply chunk, one write and flush each.
  asio::awaitable<void> WriteResp(const gemini::GenerateContentResponse& resp);

  // True when LogPath is a folder, creating it (and its parents) if missing.
  // Logs its failures.
  bool EnsureLogPath() const;

 private:
  struct Live;

  // Reads the reply to its end, its first error or a stop, relaying each chunk.
  asio::awaitable<void> RelayReply(gemini::ReplyStream& stream);
  // One event to the browser: one write and a flush, after a heartbeat under way.
  asio::awaitable<Error> Send(std::string_view bytes);
  // Returns once no heartbeat write is under way (the writer is then free).
  asio::awaitable<void> AwaitHeartbeatWrite();
  // A write to the browser failed; false when that stops the exchange (and was logged).
  bool WriteFailed(const Error& err);
  // How the exchange ended, from its stop, its failure and its stream.
  ExchangeEnd EndOf(const gemini::ReplyStream& stream, bool failed) const;
  // The audit step: one line in the agent's file, failures logged.
  void AppendAuditRecord(const ChatSummary& summary) const;

  // What the exchange's records need, counted as it runs: events in a plain
  // local count, added to the metrics once at the end.
  std::chrono::steady_clock::time_point started_{};
  std::optional<std::chrono::steady_clock::duration> first_event_;
  std::uint64_t events_ = 0;
  std::unique_ptr<Live> live_;  // while Chat runs
};

}  // namespace brinmoor::server
