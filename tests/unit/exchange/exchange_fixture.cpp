/*
 * Runs one exchange inside the test process and records what comes out of it. TestService builds
 * the shared context and the request, RunChat or ChatThread spawns the request's Chat coroutine on
 * an io_context, and its result or exception comes back through a future. BrowserWriter keeps its
 * records under a mutex because with ChatThread the exchange writes on one thread while the test
 * reads on another. ScriptedModel passes bytes from the test to the server's thread through a
 * queue, where nullopt ends the reply.
 */
#include "exchange_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "net/client.h"
#include "support/chat_load.h"

namespace brinmoor::exchange::fixture {

void BrowserWriter::Refuse(const RefusedAnswer& refused) {
  std::lock_guard lock(mu_);
  refused_ = refused;
}

asio::awaitable<Error> BrowserWriter::Write(std::string_view bytes) {
  bool fail = false, throws = false;
  {
    std::lock_guard lock(mu_);
    ++attempts_;
    if (fault_ && bytes.starts_with(fault_->prefix)) {
      fail = true;
      throws = fault_->throws;
      // The fault fires once: later writes with the same prefix are kept, so a test can see what
      // the exchange still sends after it.
      fault_.reset();
    } else {
      written_.emplace_back(bytes);
    }
  }
  // Thrown once the lock is released, and it surfaces where the caller awaits the write. The line
  // break in the text lets a test check that a log record stays on one line.
  if (throws) throw std::runtime_error("injected fault\nsecond line");
  co_return fail ? Error("write tcp: broken pipe") : Error();
}

std::vector<std::string> BrowserWriter::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

std::size_t BrowserWriter::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

std::optional<RefusedAnswer> BrowserWriter::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

TestService::TestService(const std::string& base_url, ChatLimitSettings limits,
                         std::optional<std::string> audit_folder) {
  auto http = net::Client::New({});
  if (!http) throw std::runtime_error(http.error().message());
  gemini::ModelApiOptions options;
  options.BaseURL = base_url;
  options.ApiKey = "test-key";
  options.StallTimeout = std::chrono::hours(1);  // past any silence of these tests
  auto api = gemini::ModelApi::New(*http, options);
  if (!api) throw std::runtime_error(api.error().message());
  context.api = *api;
  context.model_name = "gemini-test";
  context.max_reply_bytes = 4u << 20;                     // as the service has it
  context.heartbeat_interval = std::chrono::seconds(15);  // unless a test sets its own
  context.audit = std::make_shared<AuditLog>(audit_folder.value_or(dir / "logs"), &metrics);
  context.ledger = std::make_shared<Ledger>(limits, &metrics);
}

double Figure(metrics::Metrics& metrics, std::string_view series) {
  std::istringstream lines(metrics.Expose());
  // The trailing space makes the match exact: a bare metric name finds neither its labelled series
  // nor a longer name.
  const std::string head = std::string(series) + " ";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(head)) return std::stod(line.substr(head.size()));
  }
  return -1;
}

double Total(metrics::Metrics& metrics, std::string_view name) {
  std::istringstream lines(metrics.Expose());
  double total = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name) || line.size() == name.size()) continue;
    // Only a label brace or the value's space may follow the name, so a longer name that shares
    // the prefix adds nothing. An absent metric totals 0, where Figure gives -1.
    if (line[name.size()] != '{' && line[name.size()] != ' ') continue;
    total += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

std::vector<std::string> TestService::AuditLines() const {
  return test_support::FileLines(context.audit->FilePath("tutor"));
}

ChatRequest TestService::Request(ResponseWriter& writer, std::string text) const {
  ChatRequest req(context);
  req.Messages = {{"user", std::move(text)}};
  req.Agent.AgentID = "tutor";
  req.Agent.SystemPrompt = "You are a tutor.";
  req.Agent.InitialPrompt = "Hello";
  req.ClientIP = "192.0.2.1";
  req.Writer = &writer;
  return req;
}

ChatEnd RunChat(ChatRequest& req) {
  asio::io_context io(1);
  // run() returns once the coroutine has finished, so the future is ready and get() cannot block.
  auto done = asio::co_spawn(io, req.Chat(), asio::use_future);
  io.run();
  ChatEnd end;
  try {
    end.error = done.get();
  } catch (...) {
    end.thrown = std::current_exception();
  }
  return end;
}

ChatThread::ChatThread(ChatRequest& req)
    : done_(asio::co_spawn(io_, req.Chat(), asio::use_future)), thread_([this] { io_.run(); }) {}

ChatThread::~ChatThread() {
  if (thread_.joinable()) thread_.join();
}

Error ChatThread::Wait() {
  // Call it once, since a second join would throw. An exception that left Chat is rethrown by
  // get().
  thread_.join();
  return done_.get();
}

std::string ScriptedModel::ChunkData(const std::string& text) {
  return R"({"candidates":[{"content":{"parts":[{"text":")" + text + R"("}],"role":"model"},"index":0}]})";
}

void ScriptedModel::SayTogether(const std::vector<std::string>& data) {
  std::string events;
  for (const std::string& d : data) events += "data: " + d + "\n\n";
  char size[16];
  // HTTP chunk framing gives the size in hex: the 10 bytes of one event with data {} go out after
  // "a" and a line end.
  std::snprintf(size, sizeof size, "%zx\r\n", events.size());
  Push(size + events + "\r\n");
}

void ScriptedModel::Push(std::optional<std::string> bytes) {
  std::lock_guard lock(mu_);
  // Nothing is queued after the end, so the destructor's Finish is harmless when the test has
  // already called it.
  if (finished_) return;
  finished_ = !bytes;
  queue_.push_back(std::move(bytes));
  ready_.notify_one();
}

void ScriptedModel::Serve(test_support::Peer& peer) {
  if (peer.ReadRequest().empty()) return;
  peer.Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  while (true) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    std::optional<std::string> bytes = std::move(queue_.front());
    queue_.pop_front();
    // Released before sending, so a slow socket never holds up a test that is pushing.
    lock.unlock();
    if (!bytes) {
      peer.Send("0\r\n\r\n");
      return;
    }
    peer.Send(*bytes);
  }
}

}  // namespace brinmoor::exchange::fixture
