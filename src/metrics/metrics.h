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

// The tokens of one reply, as its last usage figures give them.
struct TokenCounts {
  std::uint64_t prompt = 0;
  std::uint64_t reply = 0;     // the candidates' tokens
  std::uint64_t thinking = 0;  // the model's thoughts

  // What a client's budget counts: all three, thinking being billed as reply.
  std::uint64_t Spent() const { return prompt + reply + thinking; }
};

// One finished exchange.
struct ExchangeRecord {
  exchange::Outcome outcome = exchange::Outcome::kComplete;
  int model_status = 0;  // the status of the model's answer; 0 when none came
  int error_status = 0;  // for kModelError: the answer's status, or the code of the API's error event
  std::optional<std::chrono::steady_clock::duration> first_event;  // start to first event relayed
  std::chrono::steady_clock::duration duration{};
  std::uint64_t events = 0;  // content events relayed

  // Per agent (the agents loaded bound the label): empty, not counted per agent.
  std::string_view agent{};
  std::optional<TokenCounts> tokens{};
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

  // The model's tries, per agent and model (the agents' files bound both
  // labels). `status` is the failed answer's, 0 for a connection that
  // failed before any answer.
  void ModelRetried(std::string_view agent, std::string_view model, int status);
  void ModelFellBack(std::string_view agent, std::string_view model, int status);
  // The model answered (its head came) this long after the request went out.
  void ModelAnswered(std::string_view agent, std::string_view model, std::chrono::steady_clock::duration after);
  // The shared limits' store: a call it did not answer, and a chat whose
  // client limits were decided in the process for want of it.
  void LimitsStoreFailed();
  void AdmittedLocally();

  // The exposition in the Prometheus text format (version 0.0.4), with the
  // descriptor gauges and the process series read afresh.
  std::string Expose();

  // What operators ask first: which build, the process's CPU, memory and
  // start (process_*, as Prometheus's conventions name them), whether the
  // last reload failed, and how long pages take.

  // brinmoor_build_info{version,mode} 1; once, at start.
  void BuildInfo(std::string_view version, std::string_view mode);
  // A reload of the agents folder ended: loaded (`ok`) or left the table in force.
  void ReloadDone(bool ok);
  // A request on the public listener that is not an event stream answered
  // after `took`; `route` as for RequestServed.
  void PageAnswered(std::string_view route, std::chrono::steady_clock::duration took);

 private:
  struct Families;
  struct Operator;
  struct AgentFamilies;
  void AgentExchangeEnded(const ExchangeRecord& record);
  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<Families> f_;
  std::unique_ptr<Operator> op_;
  std::unique_ptr<AgentFamilies> agent_;
};

}  // namespace brinmoor::metrics
