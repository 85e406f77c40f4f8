// The exchange's tests: an exchange run in this process against a model on
// loopback (the stand-in model as a process, or a scripted peer). A
// TestService holds what the service would share (metrics, ledger, audit
// folder, context); a BrowserWriter keeps what the browser got and fails or
// throws at a chosen write; a ScriptedModel sends the reply's chunks when
// the test says.
#pragma once

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange/chat_request.h"
#include "exchange/context.h"
#include "metrics/metrics.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace brinmoor::exchange::fixture {

// The writer's fault: the first write whose bytes begin with `prefix`.
struct WriteFault {
  std::string prefix;
  bool throws = false;  // "injected fault\nsecond line"; else the write gives an error
};

// The browser's side of an exchange. Any thread may read what it holds.
class BrowserWriter final : public ResponseWriter {
 public:
  explicit BrowserWriter(std::optional<WriteFault> fault = std::nullopt) : fault_(std::move(fault)) {}

  void Refuse(const RefusedAnswer& refused) override;
  asio::awaitable<Error> Write(std::string_view bytes) override;
  asio::awaitable<void> Flush() override { co_return; }

  // The blocks written (not the failed one), in order.
  std::vector<std::string> Written() const;
  // Writes tried, the failed one included.
  std::size_t Attempts() const;
  std::optional<RefusedAnswer> Refused() const;

 private:
  mutable std::mutex mu_;
  std::optional<WriteFault> fault_;
  std::vector<std::string> written_;
  std::size_t attempts_ = 0;
  std::optional<RefusedAnswer> refused_;
};

// The value of `series` (name and labels as exposed) in `metrics`; -1 when absent.
double Figure(metrics::Metrics& metrics, std::string_view series);
// The values of every series of the metric `name`, added up.
double Total(metrics::Metrics& metrics, std::string_view name);

// The service's shared parts, for the exchanges of one case.
struct TestService {
  // The model at `base_url`; the audit folder is `audit_folder`, or a fresh one.
  explicit TestService(const std::string& base_url, ChatLimitSettings limits = {},
                       std::optional<std::string> audit_folder = std::nullopt);

  double Figure(std::string_view series) { return fixture::Figure(metrics, series); }
  double Total(std::string_view name) { return fixture::Total(metrics, name); }
  // The lines of the audit file of the test's agent.
  std::vector<std::string> AuditLines() const;
  // A request of the test's agent whose last message is `text`.
  ChatRequest Request(ResponseWriter& writer, std::string text) const;

  test_support::TempDir dir;
  metrics::Metrics metrics;
  Context context;
};

// What Chat ended with: its error, or what it threw.
struct ChatEnd {
  Error error;
  std::exception_ptr thrown;
};

// Runs `req.Chat()` on an io_context of the calling thread to its end.
ChatEnd RunChat(ChatRequest& req);

// Runs `req.Chat()` on an io thread of its own, from construction to Wait,
// while the test drives the model or the clock.
class ChatThread {
 public:
  explicit ChatThread(ChatRequest& req);
  ~ChatThread();
  ChatThread(const ChatThread&) = delete;
  ChatThread& operator=(const ChatThread&) = delete;

  Error Wait();

 private:
  asio::io_context io_{1};
  std::future<Error> done_;
  std::thread thread_;
};

// A model that answers the one request with an event stream and then sends
// the reply's events when the test says.
class ScriptedModel {
 public:
  ScriptedModel() : server_([this](test_support::Peer& peer, int) { Serve(peer); }) {}
  ~ScriptedModel() { Finish(); }
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // One chunk whose one part is `text`.
  void Say(const std::string& text) { SayTogether({ChunkData(text)}); }
  // Events whose data are `data`, in one HTTP chunk: the model's client
  // reads them together.
  void SayTogether(const std::vector<std::string>& data);
  // The end of the reply.
  void Finish() { Push(std::nullopt); }

  // The data of a chunk whose one part is `text` (JSON-safe text only).
  static std::string ChunkData(const std::string& text);

 private:
  void Push(std::optional<std::string> bytes);
  void Serve(test_support::Peer& peer);

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::optional<std::string>> queue_;  // one write each; nullopt: the end
  bool finished_ = false;
  test_support::ScriptedServer server_;  // last: its thread uses the members above
};

}  // namespace brinmoor::exchange::fixture
