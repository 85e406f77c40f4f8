// Metrics: the service's counters, gauges and histograms in one
// prometheus-cpp registry, and their Prometheus text exposition for the
// admin listener. main makes one and hands it to the parts that count. The
// exchange's outcomes and refusals are its own (exchange/outcome.h); here
// they only become label values.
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

#include "exchange/outcome.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace brinmoor::metrics {

// One finished exchange.
struct ExchangeRecord {
  exchange::Outcome outcome = exchange::Outcome::kComplete;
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
  void ChatRefused(exchange::Refusal refusal);
  void AuditWriteFailed();

  // The agent table now in use holds `count` agents; loaded now.
  void AgentsLoaded(std::size_t count);

  // The shared limits' store: a call it did not answer, and a chat whose
  // client limits were decided in the process for want of it.
  void LimitsStoreFailed();
  void AdmittedLocally();

  // The exposition in the Prometheus text format (version 0.0.4), with the
  // descriptor gauges read afresh.
  std::string Expose();

 private:
  struct Families;
  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<Families> f_;
};

}  // namespace brinmoor::metrics
