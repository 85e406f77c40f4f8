#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>

#include <array>
#include <iterator>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace brinmoor::metrics {

namespace {

using exchange::Outcome;
using exchange::Refusal;
using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Entries of /proc/self/fd less the one the listing itself holds; -1 when it cannot be read.
double OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  double n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;
}

double DescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

struct Metrics::Families {
  explicit Families(prometheus::Registry& r)
      : requests(BuildCounter()
                     .Name("brinmoor_http_requests_total")
                     .Help("HTTP requests answered, by route pattern and status")
                     .Register(r)),
        open_connections(BuildGauge()
                             .Name("brinmoor_open_connections")
                             .Help("Client connections open on the public listener")
                             .Register(r)
                             .Add({})),
        accept_failures(BuildCounter()
                            .Name("brinmoor_accept_failures_total")
                            .Help("Accepts that failed for want of descriptors or memory; accept backs off")
                            .Register(r)
                            .Add({})),
        exchanges(BuildCounter()
                      .Name("brinmoor_exchanges_total")
                      .Help("Finished chat exchanges by outcome (model errors also by the model's status)")
                      .Register(r)),
        open_exchanges(
            BuildGauge().Name("brinmoor_open_exchanges").Help("Chat exchanges running now").Register(r).Add({})),
        events(BuildCounter()
                   .Name("brinmoor_events_relayed_total")
                   .Help("Content events relayed to browsers")
                   .Register(r)
                   .Add({})),
        first_event(BuildHistogram()
                        .Name("brinmoor_first_event_seconds")
                        .Help("Time from the start of an exchange to its first content event")
                        .Register(r)
                        .Add({}, prometheus::Histogram::BucketBoundaries{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5,
                                                                         10, 30, 60})),
        duration(BuildHistogram()
                     .Name("brinmoor_exchange_duration_seconds")
                     .Help("Time from the start of an exchange to its end")
                     .Register(r)
                     .Add({}, prometheus::Histogram::BucketBoundaries{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120,
                                                                      300, 600})),
        model_answers(BuildCounter()
                          .Name("brinmoor_model_answers_total")
                          .Help("Answers of the model API by HTTP status")
                          .Register(r)),
        refusals(BuildCounter()
                     .Name("brinmoor_chat_refusals_total")
                     .Help("Chats refused by a limit before reaching the model, by limit")
                     .Register(r)),
        audit_failures(BuildCounter()
                           .Name("brinmoor_audit_write_failures_total")
                           .Help("Audit lines that could not be written")
                           .Register(r)
                           .Add({})),
        agents(BuildGauge().Name("brinmoor_agents_loaded").Help("Agents in the table in use").Register(r).Add({})),
        agents_loaded_at(BuildGauge()
                             .Name("brinmoor_agents_last_reload_timestamp_seconds")
                             .Help("Unix time at which the agent table in use was loaded")
                             .Register(r)
                             .Add({})),
        open_fds(BuildGauge().Name("process_open_fds").Help("Number of open file descriptors").Register(r).Add({})),
        max_fds(BuildGauge()
                    .Name("process_max_fds")
                    .Help("Maximum number of open file descriptors (the soft limit)")
                    .Register(r)
                    .Add({})),
        store_failures(BuildCounter()
                           .Name("brinmoor_limits_store_failures_total")
                           .Help("Calls to the shared limits' store that failed or got no answer in time")
                           .Register(r)
                           .Add({})),
        local_admissions(BuildCounter()
                             .Name("brinmoor_limits_local_admissions_total")
                             .Help("Chats whose client limits were counted in the process while the store failed")
                             .Register(r)
                             .Add({})) {
    // Every outcome and refusal shows from the start, at 0, so that rates
    // and alerts need no special case for a series that does not exist yet.
    for (Outcome o : exchange::kOutcomes) {
      if (o != Outcome::kModelError)
        outcome[static_cast<std::size_t>(o)] = &exchanges.Add({{"outcome", std::string(exchange::OutcomeName(o))}});
    }
    for (Refusal why : exchange::kRefusals) {
      refusal[static_cast<std::size_t>(why)] = &refusals.Add({{"limit", std::string(exchange::RefusalName(why))}});
    }
  }

  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Gauge& open_connections;
  prometheus::Counter& accept_failures;
  prometheus::Family<prometheus::Counter>& exchanges;
  prometheus::Gauge& open_exchanges;
  prometheus::Counter& events;
  prometheus::Histogram& first_event;
  prometheus::Histogram& duration;
  prometheus::Family<prometheus::Counter>& model_answers;
  prometheus::Family<prometheus::Counter>& refusals;
  prometheus::Counter& audit_failures;
  prometheus::Gauge& agents;
  prometheus::Gauge& agents_loaded_at;
  prometheus::Gauge& open_fds;
  prometheus::Gauge& max_fds;
  prometheus::Counter& store_failures;
  prometheus::Counter& local_admissions;
  std::array<prometheus::Counter*, std::size(exchange::kOutcomes)> outcome{};
  std::array<prometheus::Counter*, std::size(exchange::kRefusals)> refusal{};
};

Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>()), f_(std::make_unique<Families>(*registry_)) {}

Metrics::~Metrics() = default;

void Metrics::RequestServed(std::string_view route, int status) {
  f_->requests.Add({{"route", std::string(route)}, {"status", std::to_string(status)}}).Increment();
}

void Metrics::ConnectionOpened() { f_->open_connections.Increment(); }
void Metrics::ConnectionClosed() { f_->open_connections.Decrement(); }
void Metrics::AcceptFailed() { f_->accept_failures.Increment(); }

void Metrics::ExchangeStarted() { f_->open_exchanges.Increment(); }

void Metrics::ExchangeEnded(const ExchangeRecord& record) {
  f_->open_exchanges.Decrement();
  if (record.outcome == Outcome::kModelError) {
    f_->exchanges
        .Add({{"outcome", std::string(exchange::OutcomeName(Outcome::kModelError))},
              {"status", std::to_string(record.error_status)}})
        .Increment();
  } else {
    f_->outcome[static_cast<std::size_t>(record.outcome)]->Increment();
  }
  if (record.model_status != 0) f_->model_answers.Add({{"status", std::to_string(record.model_status)}}).Increment();
  if (record.events != 0) f_->events.Increment(static_cast<double>(record.events));
  if (record.first_event) f_->first_event.Observe(Seconds(*record.first_event));
  f_->duration.Observe(Seconds(record.duration));
}

void Metrics::ChatRefused(Refusal refusal) { f_->refusal[static_cast<std::size_t>(refusal)]->Increment(); }

void Metrics::AuditWriteFailed() { f_->audit_failures.Increment(); }

void Metrics::AgentsLoaded(std::size_t count) {
  f_->agents.Set(static_cast<double>(count));
  f_->agents_loaded_at.SetToCurrentTime();
}

void Metrics::LimitsStoreFailed() { f_->store_failures.Increment(); }
void Metrics::AdmittedLocally() { f_->local_admissions.Increment(); }

std::string Metrics::Expose() {
  f_->open_fds.Set(OpenDescriptors());
  f_->max_fds.Set(DescriptorLimit());
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace brinmoor::metrics
