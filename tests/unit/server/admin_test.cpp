// The admin listener's routes on an engine of their own: health, readiness
// as the stop sequence flips it, and the metrics in the text format.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "metrics/metrics.h"
#include "server/admin.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace brinmoor::server {
namespace {

using test_support::Get;

TEST(AdminRoutes, HealthReadinessAndMetrics) {
  // The setup lambda captures both objects by reference and hands them to the routes. They are
  // declared before the server so that they outlive it, locals being destroyed in reverse order.
  metrics::Metrics metrics;
  Readiness readiness;
  test_support::TestServer server([&](http::Engine& engine) { RegisterAdminRoutes(engine, metrics, readiness); });

  auto health = Get(server.port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  // A new Readiness counts as ready without any call; only SetStopping below changes the answer.
  auto ready = Get(server.port(), "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");

  // The gauge is set after the routes were registered and must still show in the scrape, so the
  // text has to be produced for each request and not once at registration.
  metrics.AgentsLoaded(3);
  auto scrape = Get(server.port(), "/metrics");
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(scrape.body.find("# TYPE brinmoor_exchanges_total counter\n"), std::string::npos) << scrape.body;
  // The line feeds on both sides pin the whole line: a value of 30, or a longer series name with
  // this ending, would not match.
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

// The open gauge follows the pair of calls, 1 after ExchangeStarted and back to 0 after
// ExchangeEnded, while the totals are read after the end. A start without its end would leave the
// gauge raised.
TEST(Metrics, AnExchangeCountsOnceAtItsEnd) {
  metrics::Metrics m;
  m.ExchangeStarted();
  EXPECT_NE(m.Expose().find("\nbrinmoor_open_exchanges 1\n"), std::string::npos);
  // Both statuses are 503 here, so this record cannot show which of them feeds which series;
  // SeriesCountAcrossExchanges tells them apart with 200 and 1500.
  m.ExchangeEnded({.outcome = exchange::Outcome::kModelError,
                   .model_status = 503,
                   .error_status = 503,
                   .first_event = std::chrono::milliseconds(20),
                   .duration = std::chrono::milliseconds(700),
                   .events = 12});
  const std::string text = m.Expose();
  // Buckets are cumulative and in seconds: the first event at 20 ms is 0.02, above 0.01 and within
  // 0.025, and the 700 ms duration is above 0.5 and within 1. The complete outcome shows at 0
  // although nothing counted it, unlike the agents' series, which appear only once counted.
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

// One finished exchange of `agent` (empty: counted for no agent).
metrics::ExchangeRecord Ended(exchange::Outcome outcome, int model_status, int error_status, std::string_view agent,
                              std::optional<std::chrono::milliseconds> first_event = std::nullopt,
                              std::optional<metrics::TokenCounts> tokens = std::nullopt) {
  // The defaults leave first_event and tokens empty, which stands for an exchange that had none;
  // such a record must not create the agent's first-event or token series.
  metrics::ExchangeRecord r;
  r.outcome = outcome;
  r.model_status = model_status;
  r.error_status = error_status;
  r.first_event = first_event;
  r.agent = agent;
  r.tokens = tokens;
  return r;
}

// Each agent's, model's and status's series keeps counting where it began,
// exchange after exchange; a series nothing counted yet is not shown.
TEST(Metrics, SeriesCountAcrossExchanges) {
  using exchange::Outcome;
  using std::chrono::milliseconds;
  // One object takes all the calls below, so a series that was started afresh or mixed up with
  // another would show a wrong count.
  metrics::Metrics m;
  const metrics::TokenCounts tokens{.prompt = 10, .reply = 20, .thinking = 3};
  // Six of the seven records have model status 200, whatever their outcome, and one has 429. The
  // status label of model_error comes from the error status instead: two records carry 1500 after
  // a 200 from the model, one for each agent. The two token records of "tutor" add up to 20, 40
  // and 6, and of its first events only the 20 ms one is within 0.025 s.
  const metrics::ExchangeRecord records[] = {
      Ended(Outcome::kComplete, 200, 0, "tutor", milliseconds(20), tokens),
      Ended(Outcome::kComplete, 200, 0, "tutor", milliseconds(30), tokens),
      Ended(Outcome::kModelError, 429, 429, "tutor"),
      Ended(Outcome::kModelError, 200, 1500, "tutor"),
      Ended(Outcome::kModelError, 200, 1500, "poet"),
      Ended(Outcome::kComplete, 200, 0, "poet"),
      Ended(Outcome::kBlocked, 200, 0, ""),
  };
  for (const metrics::ExchangeRecord& r : records) {
    m.ExchangeStarted();
    m.ExchangeEnded(r);
  }
  // Agent and model together name a series: "tutor" with m1 reaches 2, while the same agent with
  // m2 and the same model under "poet" stay at 1 each.
  m.ModelAnswered("tutor", "m1", milliseconds(5));
  m.ModelAnswered("tutor", "m1", milliseconds(5));
  m.ModelAnswered("tutor", "m2", milliseconds(5));
  m.ModelAnswered("poet", "m1", milliseconds(5));
  // The first entry spells out its pair type, from which the list's element type is deduced; the
  // others are converted to it. Route "/" gets four requests under three statuses, so its page
  // histogram counts 4 while its request series split into 2, 1 and 1. Status 2000 shows that more
  // than three digits are written in full.
  for (const auto& [route, status] : {std::pair{"/", 200}, {"/", 200}, {"/", 304}, {"/:agentID", 200}, {"/", 2000}}) {
    m.RequestServed(route, status);
    m.PageAnswered(route, milliseconds(2));
  }
  const std::string text = m.Expose();
  for (const char* line : {
           "\nbrinmoor_exchanges_total{outcome=\"complete\"} 3\n",
           "\nbrinmoor_exchanges_total{outcome=\"blocked\"} 1\n",
           "\nbrinmoor_exchanges_total{outcome=\"model_error\",status=\"429\"} 1\n",
           "\nbrinmoor_exchanges_total{outcome=\"model_error\",status=\"1500\"} 2\n",
           "\nbrinmoor_model_answers_total{status=\"200\"} 6\n",
           "\nbrinmoor_model_answers_total{status=\"429\"} 1\n",
           "\nbrinmoor_agent_exchanges_total{agent=\"tutor\",outcome=\"complete\"} 2\n",
           "\nbrinmoor_agent_exchanges_total{agent=\"tutor\",outcome=\"model_error\",status=\"429\"} 1\n",
           "\nbrinmoor_agent_exchanges_total{agent=\"tutor\",outcome=\"model_error\",status=\"1500\"} 1\n",
           "\nbrinmoor_agent_exchanges_total{agent=\"poet\",outcome=\"complete\"} 1\n",
           "\nbrinmoor_agent_exchanges_total{agent=\"poet\",outcome=\"model_error\",status=\"1500\"} 1\n",
           "\nbrinmoor_agent_first_event_seconds_count{agent=\"tutor\"} 2\n",
           "\nbrinmoor_agent_first_event_seconds_bucket{agent=\"tutor\",le=\"0.025\"} 1\n",
           "\nbrinmoor_agent_prompt_tokens_total{agent=\"tutor\"} 20\n",
           "\nbrinmoor_agent_reply_tokens_total{agent=\"tutor\"} 40\n",
           "\nbrinmoor_agent_thinking_tokens_total{agent=\"tutor\"} 6\n",
           "\nbrinmoor_model_first_byte_seconds_count{agent=\"tutor\",model=\"m1\"} 2\n",
           "\nbrinmoor_model_first_byte_seconds_count{agent=\"tutor\",model=\"m2\"} 1\n",
           "\nbrinmoor_model_first_byte_seconds_count{agent=\"poet\",model=\"m1\"} 1\n",
           "\nbrinmoor_http_requests_total{route=\"/\",status=\"200\"} 2\n",
           "\nbrinmoor_http_requests_total{route=\"/\",status=\"304\"} 1\n",
           "\nbrinmoor_http_requests_total{route=\"/\",status=\"2000\"} 1\n",
           "\nbrinmoor_http_requests_total{route=\"/:agentID\",status=\"200\"} 1\n",
           "\nbrinmoor_page_duration_seconds_count{route=\"/\"} 4\n",
           "\nbrinmoor_page_duration_seconds_count{route=\"/:agentID\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Series of the agent "poet" that nothing counted, and the agent-less exchange, show nowhere.
  for (const char* absent : {"brinmoor_agent_first_event_seconds_count{agent=\"poet\"}",
                             "brinmoor_agent_prompt_tokens_total{agent=\"poet\"}", "outcome=\"blocked\",agent",
                             "agent=\"tutor\",outcome=\"blocked\"",
                             "brinmoor_model_first_byte_seconds_count{agent=\"poet\",model=\"m2\"}"}) {
    // No line feeds frame these strings, so a match anywhere in the text fails. The blocked
    // exchange had an empty agent and may count in the overall total only; "poet" never had a
    // first event, tokens or an answer from m2.
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
}

}  // namespace
}  // namespace brinmoor::server
