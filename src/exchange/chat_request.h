// One chat exchange: the conversation the browser posted, relayed to the
// model as one streaming request, the reply streamed back as server-sent
// events, then one audit record appended to the agent's file. Chat runs the
// steps in order: admit (the Ledger), build the model's turns, open the
// model's stream, relay the reply, end (error event, usage, end marker,
// audit line, the ledger's entry closed).
//
// Threads: the chat handler builds a ChatRequest and awaits Chat on its
// connection's executor; nothing else touches the request meanwhile but the
// exchange's own heartbeat and stop, which run on that executor too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/agent.h"
#include "base/error.h"
#include "exchange/audit_log.h"
#include "exchange/chat_summary.h"
#include "exchange/chat_turns.h"
#include "exchange/context.h"
#include "exchange/model_tries.h"
#include "exchange/response_writer.h"
#include "gemini/client.h"
#include "gemini/types.h"
#include "json/openai_message.h"

namespace brinmoor::exchange {

namespace asio = boost::asio;

class EventSender;

struct ChatRequest {
  std::vector<json::OpenAIMessage> Messages;  // as posted, oldest first
  agent::Agent Agent;                         // read afresh for this request
  std::string ClientIP;
  std::string ClientUserAgent;
  ResponseWriter* Writer = nullptr;  // not owned; outlives Chat
  std::string LogPath;               // the audit folder (the context's audit log's); may be empty

  // Without a context a request only writes (WriteResp) and checks its
  // folder (EnsureLogPath); its Chat gives an error.
  ChatRequest() = default;
  // `context` (with its api, audit and ledger) outlives the request.
  explicit ChatRequest(const Context& context);

  // Runs the whole exchange. Gives an error only when the model client
  // cannot be opened (then nothing was written). A chat the ledger refuses
  // is answered through Writer->Refuse and reaches no model. Every later
  // failure is logged and the stream still ends with the usage event and
  // "data: [DONE]" (unless the browser has gone and the context cancels on
  // disconnect). However Chat is left, a throw included, its ledger entry
  // is closed by then.
  asio::awaitable<Error> Chat();

  // Writes the content events of one reply chunk, one write and flush each.
  // (While Chat relays a reply, the events of chunks that arrived together
  // go out with one flush.)
  asio::awaitable<void> WriteResp(const gemini::GenerateContentResponse& resp);

  // True when LogPath is a folder, creating it (and its parents) if missing.
  // Logs its failures.
  bool EnsureLogPath() const;

 private:
  struct Live;

  // The steps of Chat, in order.
  std::unique_ptr<Live> Admit(Ledger::Admission admission, const asio::any_io_executor& executor);
  Turns ModelTurns() const;
  gemini::ReplyStream OpenStream(gemini::ModelClient& client, Turns turns) const;
  ModelTries::Setup TriesSetup() const;
  asio::awaitable<bool> Relay(ModelTries& tries);
  asio::awaitable<void> End(const ModelTries& tries, bool failed);

  // Within them.
  asio::awaitable<void> ReadReply(ModelTries& tries);
  void ReadFailed(const gemini::ReplyStream& stream, const Error& err) const;
  // Encodes the content event of `part` (the `number`th of its chunk) into
  // `event` and starts sending it (EventSender::TrySend, with `more`);
  // false when the caller must await sender.SendRest(event).
  bool SendPart(EventSender& sender, const gemini::Part& part, int number, bool more, std::string& event);
  void Audit(const ChatSummary& summary, std::string_view model) const;
  MessageLogEntry LogEntry(const ChatSummary& summary, std::string_view model) const;
  void Probe(Step step) const;

  const Context* context_ = nullptr;
  Live* live_ = nullptr;  // while Chat runs, past its admission
};

}  // namespace brinmoor::exchange
