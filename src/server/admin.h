// The admin listener's side of the service: health, readiness and the
// metrics on their own engine, apart from the public listener (where any
// path may be an agent's ID); the readiness flag that a stopping service
// flips; and the observer that counts the public server's connections and
// requests and logs an accept that backs off.
//
// Threads: the flag and the observer are used from every io thread; the
// routes are registered on the start-up thread.
#pragma once

#include <atomic>
#include <string_view>

#include "http/engine.h"
#include "http/observer.h"
#include "metrics/metrics.h"

namespace brinmoor::server {

// Whether the service takes new work. Starts serving; SetStopping is for
// the stop sequence, before the public listener closes, so that a load
// balancer sends new chats elsewhere.
class Readiness {
 public:
  void SetStopping() { stopping_.store(true, std::memory_order_relaxed); }
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stopping_{false};
};

// GET /healthz: 200 while the process serves. GET /readyz: 200 while
// serving, 503 once stopping. GET /metrics: the Prometheus text format.
// `metrics` and `readiness` outlive the engine's serving.
void RegisterAdminRoutes(http::Engine& engine, metrics::Metrics& metrics, const Readiness& readiness);

class ServerMetricsObserver final : public http::ServerObserver {
 public:
  explicit ServerMetricsObserver(metrics::Metrics& metrics) : metrics_(metrics) {}

  void ConnectionOpened() override { metrics_.ConnectionOpened(); }
  void ConnectionClosed() override { metrics_.ConnectionClosed(); }
  void RequestDone(std::string_view route, int status) override { metrics_.RequestServed(route, status); }
  // Every route's answer time but the chat's, whose event stream lasts as
  // long as its exchange (counted there).
  void RequestTimed(std::string_view route, std::chrono::steady_clock::duration took) override;
  // One WRN when accepts start failing, one INF when they work again: a
  // listener out of descriptors logs two records, not one per attempt.
  void AcceptFailed(std::string_view reason, unsigned attempt) override;
  void AcceptResumed(unsigned failures) override;

 private:
  metrics::Metrics& metrics_;
};

}  // namespace brinmoor::server
