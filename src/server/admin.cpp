/*
 * Answers probes and metrics scrapes from state held in memory, and passes the server's events on
 * to the metrics, with log records for accept trouble.
 */
#include "server/admin.h"

#include "log/logger.h"
#include "server/routes.h"

namespace brinmoor::server {

void RegisterAdminRoutes(http::Engine& engine, metrics::Metrics& metrics, const Readiness& readiness) {
  // Does not look at readiness: a stopping process still answers 200 here while /readyz says 503,
  // so it is not taken for dead.
  engine.GET("/healthz", "handleHealth", [](http::Context& c) -> boost::asio::awaitable<void> {
    c.String(200, "ok\n");
    co_return;
  });
  engine.GET("/readyz", "handleReady", [&readiness](http::Context& c) -> boost::asio::awaitable<void> {
    if (readiness.Stopping()) {
      c.String(503, "stopping\n");
    } else {
      c.String(200, "ready\n");
    }
    co_return;
  });
  engine.GET("/metrics", "handleMetrics", [&metrics](http::Context& c) -> boost::asio::awaitable<void> {
    c.DataOwned(200, "text/plain; version=0.0.4; charset=utf-8", metrics.Expose());
    co_return;
  });
}

void ServerMetricsObserver::RequestTimed(std::string_view route, std::chrono::steady_clock::duration took) {
  if (route != kChatRoute) metrics_.PageAnswered(route, took);
}

void ServerMetricsObserver::AcceptFailed(std::string_view reason, unsigned attempt) {
  // Counts each failed attempt, while the warning is for attempt 1 alone: attempts 1 to 5 make
  // five counts and one record.
  metrics_.AcceptFailed();
  if (attempt == 1) {
    log::T("main").Wrnf("Cannot accept connections: %s; retrying while the open ones are served", reason);
  }
}

void ServerMetricsObserver::AcceptResumed(unsigned failures) {
  log::T("main").Inff("Accepting connections again after %d failed attempts", failures);
}

}  // namespace brinmoor::server
