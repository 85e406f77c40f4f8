// The admin listener's routes on an engine of their own: health, readiness
// as the stop sequence flips it, and the metrics in the text format.
#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "server/admin.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace brinmoor::server {
namespace {

using test_support::Get;

TEST(AdminRoutes, HealthReadinessAndMetrics) {
  metrics::Metrics metrics;
  Readiness readiness;
  test_support::TestServer server([&](http::Engine& engine) { RegisterAdminRoutes(engine, metrics, readiness); });

  auto health = Get(server.port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  auto ready = Get(server.port(), "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");

  metrics.AgentsLoaded(3);
  auto scrape = Get(server.port(), "/metrics");
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(scrape.body.find("# TYPE brinmoor_exchanges_total counter\n"), std::string::npos) << scrape.body;
  EXPECT_NE(scrape.body.find("\nbrinmoor_agents_loaded 3\n"), std::string::npos) << scrape.body;

  // Stopping: no longer ready, still healthy.
  readiness.SetStopping();
  ready = Get(server.port(), "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "stopping\n");
  EXPECT_EQ(Get(server.port(), "/healthz").status, 200);

  // Nothing else is served there: no agent's page.
  EXPECT_EQ(Get(server.port(), "/tutor").status, 404);
}

TEST(Metrics, AnExchangeCountsOnceAtItsEnd) {
  metrics::Metrics m;
  m.ExchangeStarted();
  EXPECT_NE(m.Expose().find("\nbrinmoor_open_exchanges 1\n"), std::string::npos);
  m.ExchangeEnded({.outcome = exchange::Outcome::kModelError,
                   .model_status = 503,
                   .error_status = 503,
                   .first_event = std::chrono::milliseconds(20),
                   .duration = std::chrono::milliseconds(700),
                   .events = 12});
  const std::string text = m.Expose();
  for (const char* line : {
           "\nbrinmoor_open_exchanges 0\n",
           "\nbrinmoor_exchanges_total{outcome=\"model_error\",status=\"503\"} 1\n",
           "\nbrinmoor_exchanges_total{outcome=\"complete\"} 0\n",
           "\nbrinmoor_model_answers_total{status=\"503\"} 1\n",
           "\nbrinmoor_events_relayed_total 12\n",
           "\nbrinmoor_first_event_seconds_bucket{le=\"0.025\"} 1\n",
           "\nbrinmoor_first_event_seconds_bucket{le=\"0.01\"} 0\n",
           "\nbrinmoor_exchange_duration_seconds_count 1\n",
           "\nbrinmoor_exchange_duration_seconds_bucket{le=\"0.5\"} 0\n",
           "\nbrinmoor_exchange_duration_seconds_bucket{le=\"1\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace brinmoor::server
