/*
 * Keeps the service's counts and timings as Prometheus series in one registry and renders them as
 * the text a scrape returns. An event method finds its series and updates it on the spot, while
 * Expose first refreshes the readings taken from the process and then serialises the registry.
 * Series with fixed labels are made in the constructors and held by reference; those labelled by
 * route, agent, model or status are made when first needed, and many are then remembered in atomic
 * slots so that a repeated event skips the family's label lookup. The registry owns the series, so
 * it has to exist before anything here points into them.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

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

// The histograms are in seconds, so durations are converted without rounding to whole units: 1500
// ms gives 1.5.
double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Entries of /proc/self/fd less the one the listing itself holds; -1 when it cannot be read.
double OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  double n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which are no descriptors. With 0, 1 and 2 open, the listing also shows
    // the one opendir holds: four names are counted and 3 is returned.
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;
}

// The soft limit on descriptors. Both a failed call and an unlimited setting give -1, so a reader
// of the gauge cannot tell the two apart.
double DescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<double>(limit.rlim_cur);
}

// The process's CPU time (user and system) in seconds; -1 when it cannot be read.
double CpuSeconds() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  // The kernel gives whole seconds and microseconds apart: 2 s and 500000 µs make 2.5.
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident memory in bytes, from /proc/self/statm; -1 when it cannot be read.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  double pages_total = 0, pages_resident = 0;
  // The first two fields of statm are the total and the resident size, both in pages; the total is
  // read only to get past it. With 4096-byte pages, 2560 resident pages make 10485760 bytes.
  if (!(statm >> pages_total >> pages_resident)) return -1;
  return pages_resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Unix time at which the process started: its start in clock ticks after
// boot (/proc/self/stat, field 22) plus the boot time (/proc/stat, btime).
// The time of the first call when either cannot be read.
double StartTime() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // The search is for the last ')', since the name may itself contain one: in "42 (a) b) S 1" the
  // fields begin at "S". That first field is number 3, which is why the loop below counts from 3.
  // An empty line makes rfind return npos, and npos + 1 wraps to 0, so substr stays in range.
  std::istringstream fields(line.substr(line.rfind(')') + 1));  // the command name may hold blanks
  std::string field;
  // Stays -1 when the line ends before field 22, which leads to the fallback below.
  double ticks = -1;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) ticks = std::strtod(field.c_str(), nullptr);
  }
  std::ifstream proc_stat("/proc/stat");
  double boot = -1;
  // Goes through the file word by word; the word after "btime" is the boot time in Unix seconds.
  for (std::string name; proc_stat >> name;) {
    if (name == "btime") {
      proc_stat >> boot;
      break;
    }
  }
  if (ticks < 0 || boot < 0) {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // Ticks become seconds through the system's tick rate: at 100 ticks a second, a boot time of
  // 1000 and 250 ticks give 1002.5.
  return boot + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Upper bounds in seconds, in rising order as a histogram needs them. Buckets are cumulative when
// exposed: a page of 3 ms counts under 0.005 and every larger bound, one of 3 s only under +Inf.
const prometheus::Histogram::BucketBoundaries kPageBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                           0.05,   0.1,   0.25,   0.5,   1,    2.5};

// A series found in its family the first time it is needed and kept: a
// family's Add builds the labels, hashes them and locks the family (and, for
// a histogram, makes one to throw away) on every call. Series are never
// removed, so a pointer to one stays good; two threads that both find the
// slot empty get the same series from Add.
template <class T>
class SeriesSlot {
 public:
  // `find` must return a reference to a series that outlives this slot, and the same series
  // whenever it is called for this slot. It runs while the slot is empty, so possibly more than
  // once when threads race; storing the same pointer twice changes nothing.
  template <class Find>
  T& Get(Find find) {
    T* series = series_.load(std::memory_order_acquire);
    if (series == nullptr) {
      series = &find();
      // Release here pairs with the acquire above: a thread that sees the pointer also sees the
      // series fully built. With relaxed order it could use a counter whose construction it has
      // not yet observed.
      series_.store(series, std::memory_order_release);
    }
    return *series;
  }

 private:
  std::atomic<T*> series_{nullptr};
};

// The series of a family labelled by status alone (an HTTP status, or the
// code of the API's error event), kept for the codes up to 999.
class StatusSeries {
 public:
  template <class Find>
  prometheus::Counter& Get(int status, Find find) {
    // A code outside 0 to 999 has no slot and is looked up in the family at each call, so it is
    // still counted, only more slowly. Code 999 uses the last slot; 1000 and -1 go to `find`.
    if (status < 0 || static_cast<std::size_t>(status) >= kKept) return find();
    return slots_[static_cast<std::size_t>(status)].Get(find);
  }

 private:
  static constexpr std::size_t kKept = 1000;
  // One slot for each code, used or not, so an instance takes a thousand pointers' worth of memory
  // for each route or family that has one.
  std::array<SeriesSlot<prometheus::Counter>, kKept> slots_{};
};

// A table of series keyed by text (agent IDs, models); entries stay for the
// life of the metrics, as the series do.
template <class V>
class SeriesByName {
 public:
  // Finds the entry for `name`, or makes an empty one. The lock covers the table only; the
  // reference is used after it is released. That holds because entries are never erased and each
  // value has its own allocation, so a rehash moves the pointer but not the value. Names should
  // come from a bounded set, as each new one takes memory for good.
  V& Of(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = table_.find(name);
    if (it == table_.end()) it = table_.emplace(std::string(name), std::make_unique<V>()).first;
    return *it->second;
  }

 private:
  // The transparent hash, together with equal_to<>, lets find take a string_view without building
  // a std::string. It must give a view and a string of the same text the same hash, which the
  // standard library guarantees.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<V>, Hash, std::equal_to<>> table_;
};

}  // namespace

// The operator's series, apart from the service's own.
struct Metrics::Operator {
  // Members are initialised in the order they are declared, so `reloads` has to stay declared
  // ahead of the two series taken from it. Both results exist at 0 before the first reload.
  explicit Operator(prometheus::Registry& r)
      : build_info(BuildGauge()
                       .Name("brinmoor_build_info")
                       .Help("Always 1; the labels name the build's version and mode")
                       .Register(r)),
        cpu(BuildCounter()
                .Name("process_cpu_seconds_total")
                .Help("Total user and system CPU time spent in seconds")
                .Register(r)
                .Add({})),
        resident(BuildGauge()
                     .Name("process_resident_memory_bytes")
                     .Help("Resident memory size in bytes")
                     .Register(r)
                     .Add({})),
        start_time(BuildGauge()
                       .Name("process_start_time_seconds")
                       .Help("Start time of the process since unix epoch in seconds")
                       .Register(r)
                       .Add({})),
        reloads(BuildCounter()
                    .Name("brinmoor_agent_reloads_total")
                    .Help("Reloads of the agents folder (SIGHUP) by result: ok, or failed (the table before stays)")
                    .Register(r)),
        reloads_ok(reloads.Add({{"result", "ok"}})),
        reloads_failed(reloads.Add({{"result", "failed"}})),
        pages(BuildHistogram()
                  .Name("brinmoor_page_duration_seconds")
                  .Help("Time to answer a request on the public listener that is not an event stream, by route")
                  .Register(r)) {
    // Set once, since the start of a process does not change while it runs.
    start_time.Set(StartTime());
  }

  // The process series afresh; a counter only moves forward.
  void ReadProcess() {
    std::lock_guard lock(mu);
    // Adds only what has been used since the last reading: at 12.0 a reading of 12.4 adds 0.4. A
    // failed reading of -1 is never above the counter, which starts at 0, so it is skipped.
    // Without the lock two scrapes could both see 12.0 and both add the 0.4.
    if (const double now = CpuSeconds(); now > cpu.Value()) cpu.Increment(now - cpu.Value());
    // A gauge may go down, so the reading replaces the old value, and a failed one shows as -1.
    resident.Set(ResidentBytes());
  }

  prometheus::Family<prometheus::Gauge>& build_info;
  std::mutex mu;  // one reading of the CPU counter at a time
  prometheus::Counter& cpu;
  prometheus::Gauge& resident;
  prometheus::Gauge& start_time;
  prometheus::Family<prometheus::Counter>& reloads;
  prometheus::Counter& reloads_ok;
  prometheus::Counter& reloads_failed;
  prometheus::Family<prometheus::Histogram>& pages;
};

// The service's own series. References go to series or families in the registry; the arrays and
// slots give direct access to series whose labels vary.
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
      // Model errors also carry a status label, so there is no single series to make in advance.
      // Their entry in `outcome` stays null, and ExchangeEnded must go through model_errors
      // instead.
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
  // Both arrays are indexed by the enum's numeric value, so the values must run from 0 to below
  // the size of the matching list. An enumerator added without extending its list would be left
  // without a series.
  std::array<prometheus::Counter*, std::size(exchange::kOutcomes)> outcome{};
  std::array<prometheus::Counter*, std::size(exchange::kRefusals)> refusal{};
  StatusSeries model_errors;  // exchanges{outcome="model_error",status}
  StatusSeries answers;       // model_answers{status}

  // One route's series: its answers by status, and its pages' durations.
  struct Route {
    StatusSeries served;
    SeriesSlot<prometheus::Histogram> page;
  };
  // RequestServed and PageAnswered share one entry per route, each filling its own part on first
  // use.
  SeriesByName<Route> by_route;
};

// Per agent and per model: what each agent's exchanges cost and how its
// models fared.
struct Metrics::AgentFamilies {
  explicit AgentFamilies(prometheus::Registry& r)
      : exchanges(BuildCounter()
                      .Name("brinmoor_agent_exchanges_total")
                      .Help("Finished chat exchanges by agent and outcome (model errors also by the model's status)")
                      .Register(r)),
        first_event(BuildHistogram()
                        .Name("brinmoor_agent_first_event_seconds")
                        .Help("Time from the start of an exchange to its first content event, by agent")
                        .Register(r)),
        prompt_tokens(BuildCounter()
                          .Name("brinmoor_agent_prompt_tokens_total")
                          .Help("Prompt tokens of finished exchanges, by agent (the reply's last usage figures)")
                          .Register(r)),
        reply_tokens(BuildCounter()
                         .Name("brinmoor_agent_reply_tokens_total")
                         .Help("Reply (candidate) tokens of finished exchanges, by agent")
                         .Register(r)),
        thinking_tokens(BuildCounter()
                            .Name("brinmoor_agent_thinking_tokens_total")
                            .Help("Thinking tokens of finished exchanges, by agent")
                            .Register(r)),
        retries(BuildCounter()
                    .Name("brinmoor_model_retries_total")
                    .Help("Tries of a model again after a transient failure before its reply, by agent, model and "
                          "status (0: the connection failed)")
                    .Register(r)),
        fallbacks(BuildCounter()
                      .Name("brinmoor_model_fallbacks_total")
                      .Help("Turns to the next fallback model, by agent, the model that failed and its status")
                      .Register(r)),
        first_byte(BuildHistogram()
                       .Name("brinmoor_model_first_byte_seconds")
                       .Help("Time from a request to the model to its answer's head, by agent and model")
                       .Register(r)) {}

  // The same bounds as the process-wide first-event histogram, so an agent's figures can be set
  // against the total bucket by bucket.
  static prometheus::Histogram::BucketBoundaries Buckets() {
    return {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  }

  prometheus::Family<prometheus::Counter>& exchanges;
  prometheus::Family<prometheus::Histogram>& first_event;
  prometheus::Family<prometheus::Counter>& prompt_tokens;
  prometheus::Family<prometheus::Counter>& reply_tokens;
  prometheus::Family<prometheus::Counter>& thinking_tokens;
  prometheus::Family<prometheus::Counter>& retries;
  prometheus::Family<prometheus::Counter>& fallbacks;
  prometheus::Family<prometheus::Histogram>& first_byte;

  // One agent's series, each made at its first use as before.
  struct Series {
    // The slot for model errors stays empty: one slot could not stand for several statuses.
    std::array<SeriesSlot<prometheus::Counter>, std::size(exchange::kOutcomes)> outcome{};
    SeriesSlot<prometheus::Histogram> first_event;
    SeriesSlot<prometheus::Counter> prompt_tokens;
    SeriesSlot<prometheus::Counter> reply_tokens;
    SeriesSlot<prometheus::Counter> thinking_tokens;
    // A table inside each agent's entry, because these series are labelled by agent and model
    // together; the same model under two agents has two histograms.
    SeriesByName<SeriesSlot<prometheus::Histogram>> first_byte;  // by model
  };
  SeriesByName<Series> by_agent;
};

// The three structs register their families as they are built, so registry_ must already be
// initialised. The class's declaration order decides that, not the order written here.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      f_(std::make_unique<Families>(*registry_)),
      op_(std::make_unique<Operator>(*registry_)),
      agent_(std::make_unique<AgentFamilies>(*registry_)) {}

// Defined here, where the nested structs are complete types, as unique_ptr needs in order to
// delete them.
Metrics::~Metrics() = default;

// `route` is to be the pattern, not the path requested: each distinct text adds a table entry and
// series that stay. The labels are built only when the slot for this route and status is empty.
void Metrics::RequestServed(std::string_view route, int status) {
  f_->by_route.Of(route)
      .served
      .Get(status,
           [&]() -> prometheus::Counter& {
             return f_->requests.Add({{"route", std::string(route)}, {"status", std::to_string(status)}});
           })
      .Increment();
}

// Opened and closed calls must come in pairs, or the gauge drifts for the rest of the process's
// life.
void Metrics::ConnectionOpened() { f_->open_connections.Increment(); }
void Metrics::ConnectionClosed() { f_->open_connections.Decrement(); }
void Metrics::AcceptFailed() { f_->accept_failures.Increment(); }

void Metrics::ExchangeStarted() { f_->open_exchanges.Increment(); }

// Expects one earlier ExchangeStarted for the same exchange, since it takes back that call's
// increment. The process-wide series are updated first, then the agent's when the record names
// one.
void Metrics::ExchangeEnded(const ExchangeRecord& record) {
  f_->open_exchanges.Decrement();
  if (record.outcome == Outcome::kModelError) {
    f_->model_errors
        .Get(record.error_status,
             [&]() -> prometheus::Counter& {
               return f_->exchanges.Add({{"outcome", std::string(exchange::OutcomeName(Outcome::kModelError))},
                                         {"status", std::to_string(record.error_status)}});
             })
        .Increment();
  } else {
    // Safe from the null entry only because model errors took the branch above.
    f_->outcome[static_cast<std::size_t>(record.outcome)]->Increment();
  }
  // A status of 0 counts no answer. This is separate from the outcome: an exchange that did not
  // end in a model error still counts its model status here.
  if (record.model_status != 0) {
    f_->answers
        .Get(record.model_status,
             [&]() -> prometheus::Counter& {
               return f_->model_answers.Add({{"status", std::to_string(record.model_status)}});
             })
        .Increment();
  }
  if (record.events != 0) f_->events.Increment(static_cast<double>(record.events));
  // An exchange without a first event is left out rather than observed as 0, which would pull the
  // latency figures down. Its duration is observed all the same.
  if (record.first_event) f_->first_event.Observe(Seconds(*record.first_event));
  f_->duration.Observe(Seconds(record.duration));
  if (!record.agent.empty()) AgentExchangeEnded(record);
}

// Called by ExchangeEnded for a record with an agent. The entry is looked up once under the
// table's lock; the updates after that go through its slots, except for model errors.
void Metrics::AgentExchangeEnded(const ExchangeRecord& record) {
  AgentFamilies::Series& series = agent_->by_agent.Of(record.agent);
  const auto labels = [&record] { return prometheus::Labels{{"agent", std::string(record.agent)}}; };
  // Builds the labels only when called, so an outcome whose slot is filled costs no strings. A
  // model error with status 503 gets agent, outcome and status="503"; other outcomes get the first
  // two.
  const auto outcome = [&]() -> prometheus::Counter& {
    prometheus::Labels l = labels();
    l.emplace("outcome", std::string(exchange::OutcomeName(record.outcome)));
    if (record.outcome == Outcome::kModelError) l.emplace("status", std::to_string(record.error_status));
    return agent_->exchanges.Add(l);
  };
  if (record.outcome == Outcome::kModelError) {
    outcome().Increment();  // one series per status: not kept
  } else {
    series.outcome[static_cast<std::size_t>(record.outcome)].Get(outcome).Increment();
  }
  if (record.first_event) {
    series.first_event
        .Get([&]() -> prometheus::Histogram& { return agent_->first_event.Add(labels(), AgentFamilies::Buckets()); })
        .Observe(Seconds(*record.first_event));
  }
  if (record.tokens) {
    // Adds `n` to one token counter. A count of 0 still makes the series, so an agent with any
    // usage figures shows all three; a record without figures touches none of them.
    const auto count = [&](SeriesSlot<prometheus::Counter>& slot, prometheus::Family<prometheus::Counter>& family,
                           std::uint64_t n) {
      slot.Get([&]() -> prometheus::Counter& { return family.Add(labels()); }).Increment(static_cast<double>(n));
    };
    count(series.prompt_tokens, agent_->prompt_tokens, record.tokens->prompt);
    count(series.reply_tokens, agent_->reply_tokens, record.tokens->reply);
    count(series.thinking_tokens, agent_->thinking_tokens, record.tokens->thinking);
  }
}

// Goes to the family at each call, with no slot in between: Add returns the existing series when
// these labels were seen before, so repeated retries add up in one counter.
void Metrics::ModelRetried(std::string_view agent, std::string_view model, int status) {
  agent_->retries
      .Add({{"agent", std::string(agent)}, {"model", std::string(model)}, {"status", std::to_string(status)}})
      .Increment();
}

// `model` is the one that failed, not the one turned to. The lookup works as in ModelRetried.
void Metrics::ModelFellBack(std::string_view agent, std::string_view model, int status) {
  agent_->fallbacks
      .Add({{"agent", std::string(agent)}, {"model", std::string(model)}, {"status", std::to_string(status)}})
      .Increment();
}

// The agent's table is unlocked before the model's table is locked, so the two locks are never
// held together. An agent first heard of here gets its entry now, before any of its exchanges has
// ended.
void Metrics::ModelAnswered(std::string_view agent, std::string_view model, std::chrono::steady_clock::duration after) {
  agent_->by_agent.Of(agent)
      .first_byte.Of(model)
      .Get([&]() -> prometheus::Histogram& {
        return agent_->first_byte.Add({{"agent", std::string(agent)}, {"model", std::string(model)}},
                                      AgentFamilies::Buckets());
      })
      .Observe(Seconds(after));
}

// Needs no null check, as the constructor filled an entry for each refusal in kRefusals; one
// outside that list must not be passed.
void Metrics::ChatRefused(Refusal refusal) { f_->refusal[static_cast<std::size_t>(refusal)]->Increment(); }

void Metrics::AuditWriteFailed() { f_->audit_failures.Increment(); }

// Sets both gauges for the table now in use. ReloadDone leaves them alone, so a failed reload
// counted there keeps the earlier count and time.
void Metrics::AgentsLoaded(std::size_t count) {
  f_->agents.Set(static_cast<double>(count));
  f_->agents_loaded_at.SetToCurrentTime();
}

void Metrics::LimitsStoreFailed() { f_->store_failures.Increment(); }
void Metrics::AdmittedLocally() { f_->local_admissions.Increment(); }

// The process readings are taken first because Collect copies the values as they stand; taken
// afterwards, they would show only in the next scrape. The other series need no refresh, being
// updated as events happen. Descriptor and memory gauges are therefore only as recent as the last
// call.
std::string Metrics::Expose() {
  f_->open_fds.Set(OpenDescriptors());
  f_->max_fds.Set(DescriptorLimit());
  op_->ReadProcess();
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

// The information is in the labels and the value is a constant 1. A second call with other labels
// would add a series beside the first, not replace it.
void Metrics::BuildInfo(std::string_view version, std::string_view mode) {
  op_->build_info.Add({{"version", std::string(version)}, {"mode", std::string(mode)}}).Set(1);
}

void Metrics::ReloadDone(bool ok) { (ok ? op_->reloads_ok : op_->reloads_failed).Increment(); }

// Uses the route's entry from the same table as RequestServed, but its histogram belongs to the
// operator's families. The buckets matter only when the series is made; later calls find it in the
// slot.
void Metrics::PageAnswered(std::string_view route, std::chrono::steady_clock::duration took) {
  f_->by_route.Of(route)
      .page
      .Get([&]() -> prometheus::Histogram& {
        return op_->pages.Add({{"route", std::string(route)}}, kPageBuckets);
      })
      .Observe(Seconds(took));
}

}  // namespace brinmoor::metrics
