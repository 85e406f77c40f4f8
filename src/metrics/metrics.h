// Metrics: the service's counters, gauges and histograms in one
// prometheus-cpp registry, and their Prometheus text exposition for the
// admin listener. main makes one and hands it to the parts that count.
//
// Threads: every operation may be called from any thread at once. Counters
// and gauges are atomics; a histogram takes its own lock once per exchange.
// Nothing here is meant for the per-event path: an exchange counts its
// events itself and adds them with ExchangeEnded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace brinmoor::metrics {

// How an exchange ended.
enum class Outcome {
  kComplete,           // the model's reply came whole
  kBlocked,            // the model blocked the prompt or the reply
  kModelError,         // the model answered an error status, or a reply that could not be read
  kTransportError,     // the way to the model failed (connect, reset, stall)
  kReplyTooLong,       // the reply passed the most an exchange keeps
  kStoppedAtShutdown,  // still open when the grace time ran out
  kBrowserGone,        // stopped because the browser left (BRINMOOR_CANCEL_ON_DISCONNECT)
  kFailed,             // a fault of the service itself while relaying
};
std::string_view OutcomeName(Outcome outcome);

// Why a chat was refused before it reached the model.
enum class Refusal {
  kBusy,             // the process holds its most open exchanges
  kClientExchanges,  // the client holds its most open exchanges
  kClientRate,       // the client has no token left this minute
};
std::string_view RefusalName(Refusal refusal);

// One finished exchange.
struct ExchangeRecord {
  Outcome outcome = Outcome::kComplete;
  int model_status = 0;  // the status of the model's answer; 0 when none came
  int error_status = 0;  // for kModelError: the answer's status, or the code of the API's error event
  std::optional<std::chrono::steady_clock::duration> first_event;  // start to first event relayed
  std::chrono::steady_clock::duration duration{};
  std::uint64_t events = 0;  // content events relayed
};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered request: `route` is the route's pattern or a word such as
  // "unmatched"; both labels come from small fixed sets.
  void RequestServed(std::string_view route, int status);
  void ConnectionOpened();
  void ConnectionClosed();
  void AcceptFailed();

  void ExchangeStarted();
  // Requires a matching ExchangeStarted.
  void ExchangeEnded(const ExchangeRecord& record);
  void ChatRefused(Refusal refusal);
  void AuditWriteFailed();

  // The agent table now in use holds `count` agents; loaded now.
  void AgentsLoaded(std::size_t count);

  // The exposition in the Prometheus text format (version 0.0.4), with the
  // descriptor gauges read afresh.
  std::string Expose();

 private:
  struct Families;
  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<Families> f_;
};

}  // namespace brinmoor::metrics
