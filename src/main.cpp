// Brinmoor's entry: reads the command line and the environment, configures
// the logger, wires the HTTP framework and serves until the listener fails
// or a stop signal has been handled in order.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/build_info.h"
#include "config/options.h"
#include "config/settings.h"
#include "exchange/audit_log.h"
#include "exchange/context.h"
#include "exchange/ledger.h"
#include "gemini/client.h"
#include "http/engine.h"
#include "http/mode.h"
#include "http/recovery.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "net/client.h"
#include "server/admin.h"
#include "server/lifecycle.h"
#include "server/routes.h"
#include "server/web_log.h"

namespace {

using namespace brinmoor;

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// What the process needs before it does anything else.
void PrepareProcess() {
  // Every stream allocates and frees a few tens of KiB as it starts and
  // ends; with glibc's default the heaps give such memory back to the kernel
  // and fault it in again moments later. Keep up to 64 MiB of free heap.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // A reader of standard output that goes away costs log records, not the
  // process: writes then fail with EPIPE, and the logger drops the record.
  signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that every thread inherits the mask and
  // the stop, reload and reopen signals reach only the thread that handles
  // them; the signals that mean nothing here are ignored rather than fatal.
  server::Lifecycle::SetUpSignals();
}

// The log at the level the options ask for, its first records, and the HTTP
// layer's mode: release in a release build or when the settings ask for it.
void StartLog(const config::Options& opts, bool release_mode) {
  log::Setup(log::ParseLogLevel(opts.level));
  const log::Tag tag = log::T("main");
  tag.Inff("Brinmoor version %s, %s mode (build %s)", config::BuildVersion, config::BuildMode, config::BuildTime);
  tag.Inff("%s", "Chat with your agents in the browser; each exchange is relayed to the Gemini API and audited.");
  server::SetupWeb1();
  if (config::BuildMode == "release" || release_mode) http::SetMode(http::Mode::kRelease);
}

// The model API of the settings: the HTTP client (trust store, proxies) and
// the API's address, key and stall limit.
Result<std::shared_ptr<const gemini::ModelApi>> MakeModelApi(const config::Settings& settings) {
  Result<std::shared_ptr<const net::Client>> http =
      net::Client::New({.ca_file = settings.CAFile, .proxies = settings.Proxies});
  if (!http) return http.error();
  return gemini::ModelApi::New(
      *http, {.BaseURL = settings.BaseURL, .ApiKey = settings.ApiKey, .StallTimeout = settings.UpstreamStall});
}

// The store that the client limits are shared in, when the settings name one.
std::optional<exchange::SharedLimitSettings> SharedLimitsOf(const config::Settings& settings) {
  if (!settings.LimitsRedis) return std::nullopt;
  log::T("main").Inff("Client limits shared in %s (keys %s*)", settings.LimitsRedis->Shown(), settings.LimitsPrefix);
  return exchange::SharedLimitSettings{.address = *settings.LimitsRedis,
                                       .prefix = settings.LimitsPrefix,
                                       .deadline = settings.LimitsDeadline,
                                       .lease = settings.LimitsLease,
                                       .fail_closed = settings.LimitsFailClosed};
}

// The limits on a request's head and body, on either listener.
http::ConnectionLimits ConnectionLimitsOf(const config::Settings& settings) {
  return {.header_timeout = settings.HeaderTimeout,
          .body_timeout = settings.BodyTimeout,
          .max_body_bytes = settings.MaxChatBytes};
}

// The public listener's engine, but for its routes: whose forwarding
// headers count, who hears of its requests, and its layers.
void SetUpEngine(http::Engine& engine, http::TrustedProxies trusted, http::ServerObserver& observer) {
  engine.SetTrustedProxies(std::move(trusted));
  engine.SetObserver(&observer);
  engine.Use(http::Recovery());
  server::SetupWeb2(engine);
}

// The admin listener: its own engine and thread, no access records (a
// scrape a second would drown them), never the agents' routes; it answers
// even while the public listener's clients hold every descriptor.
class AdminListener {
 public:
  AdminListener(const config::Settings& settings, metrics::Metrics& metrics, server::Readiness& readiness)
      : address_(settings.AdminListen),
        metrics_(metrics),
        readiness_(readiness),
        engine_(ConnectionLimitsOf(settings)) {}
  ~AdminListener() { Stop(); }
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

  // Opens the listener, when the settings ask for one, and serves it on a
  // thread of its own; false (logged) when it cannot be opened.
  bool Start() {
    if (address_.empty()) return true;
    engine_.SetThreads(1);
    engine_.KeepDescriptorInReserve();
    engine_.Use(http::Recovery());
    server::RegisterAdminRoutes(engine_, metrics_, readiness_);
    auto port = engine_.Listen(address_);
    if (!port) {
      log::T("main").Errf("Failed to open the admin listener: %v", port.error());
      return false;
    }
    log::T("main").Inff("Admin listener (/healthz, /readyz, /metrics) on %s (port %d)", address_, *port);
    thread_ = std::thread([this] {
      if (Error err = engine_.Serve()) log::T("main").Errf("Admin listener error: %v", err);
    });
    return true;
  }
  void Stop() {
    if (!thread_.joinable()) return;
    engine_.Stop();
    thread_.join();
  }

 private:
  const std::string address_;
  metrics::Metrics& metrics_;
  server::Readiness& readiness_;
  http::Engine engine_;
  std::thread thread_;
};

// Serves until the listener fails (1) or a stop signal has been handled in
// order (0).
int Run(http::Engine& engine, server::Lifecycle& lifecycle, AdminListener& admin, const std::string& address) {
  const log::Tag tag = log::T("main");
  lifecycle.Start();
  tag.Inff("Starting server on %s", address);
  if (Error err = engine.Run(address); err) {
    tag.Errf("Server error: %v", err);
    admin.Stop();
    return 1;
  }
  // Only an orderly stop ends serving without an error. Every access record
  // has been written by now: each is written whole before its connection goes.
  lifecycle.Finish();
  admin.Stop();
  tag.Inff("Stopped");
  return 0;
}

// The form of the records, as soon as the settings are read: every record
// after this has it. Settings that do not read keep today's form.
void ApplyLogForm(const Result<config::Settings>& settings) {
  if (!settings) return;
  log::SetRecordForm(settings->LogJson ? log::RecordFormat::kJson : log::RecordFormat::kText, settings->LogColors);
}

// A start stops without the key; logged as such.
bool KeyMissing(const Result<config::Settings>& settings) {
  if (!settings || !settings->ApiKey.empty()) return false;
  log::T("main").Errf("GOOGLE_AI_KEY environment variable is not set");
  return true;
}

// What the settings make before serving: the peers whose forwarding headers
// count and the model client.
struct Prepared {
  http::TrustedProxies proxies;
  std::shared_ptr<const gemini::ModelApi> api;
};

// The settings' faults that stop a start, each logged; nullopt after one.
std::optional<Prepared> Prepare(const Result<config::Settings>& settings) {
  const log::Tag tag = log::T("main");
  if (!settings) {
    tag.Errf("Invalid setting: %v", settings.error());
    return std::nullopt;
  }
  auto proxies = http::ParseTrustedProxies(settings->TrustedProxies);
  if (!proxies) {
    tag.Errf("Invalid TRUSTED_PROXIES: %v", proxies.error());
    return std::nullopt;
  }
  Result<std::shared_ptr<const gemini::ModelApi>> api = MakeModelApi(*settings);
  if (!api) {
    tag.Errf("Failed to start the model client: %v", api.error());
    return std::nullopt;
  }
  return Prepared{std::move(*proxies), std::move(*api)};
}

// -check: reads what a start reads, with the start's own functions and
// records, and ends with one line on the whole; 0 when a start would serve.
int Check(const config::Options& opts, const Result<config::Settings>& settings) {
  StartLog(opts, settings && settings->ReleaseMode);
  int problems = 0;
  if (KeyMissing(settings)) ++problems;
  if (!Prepare(settings)) ++problems;
  auto service = server::LoadServer(opts.agents, {}, nullptr);
  if (!service) ++problems;
  const log::Tag tag = log::T("main");
  if (problems != 0) {
    tag.Errf("Check failed: %d %s; a start would stop", problems, problems == 1 ? "problem" : "problems");
    return 1;
  }
  tag.Inff("Check passed: the settings and the %d agents in %s would start", (*service)->Agents()->size(), opts.agents);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProcess();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const config::ParseOutcome parsed = config::ParseOptions(argc > 0 ? argv[0] : "brinmoor", args);
  if (parsed.kind != config::ParseOutcome::Kind::kOk) {
    WriteStderr(parsed.message);
    return parsed.ExitCode();
  }
  const config::Options& opts = parsed.options;
  if (opts.version) {
    std::printf("Brinmoor version %.*s, %.*s mode (build %.*s)\n", static_cast<int>(config::BuildVersion.size()),
                config::BuildVersion.data(), static_cast<int>(config::BuildMode.size()), config::BuildMode.data(),
                static_cast<int>(config::BuildTime.size()), config::BuildTime.data());
    return 0;
  }

  // The environment, read once; its faults are reported once the log is set up.
  const Result<config::Settings> settings = config::ReadSettings();
  ApplyLogForm(settings);
  if (opts.check) return Check(opts, settings);
  if (KeyMissing(settings)) return 1;

  StartLog(opts, settings && settings->ReleaseMode);
  std::optional<Prepared> prepared = Prepare(settings);
  if (!prepared) return 1;

  metrics::Metrics metrics;
  metrics.BuildInfo(config::BuildVersion, config::BuildMode);
  server::Readiness readiness;
  server::ServerMetricsObserver observer(metrics);
  auto ledger = std::make_shared<exchange::Ledger>(
      exchange::ChatLimitSettings{.max_exchanges = settings->MaxExchanges,
                                  .client_exchanges = settings->ClientExchanges,
                                  .client_rate = settings->ClientRate,
                                  .max_chat_memory = settings->MaxChatMemory,
                                  .client_tokens_per_day = settings->ClientTokensPerDay},
      &metrics, SharedLimitsOf(*settings));
  auto audit = std::make_shared<exchange::AuditLog>(opts.msglog, &metrics);

  http::Engine engine(ConnectionLimitsOf(*settings));
  SetUpEngine(engine, std::move(prepared->proxies), observer);
  auto service = server::Setup(engine, opts.agents,
                               {.api = prepared->api,
                                .model_name = opts.model,
                                .max_reply_bytes = settings->MaxReplyBytes,
                                .heartbeat_interval = settings->HeartbeatInterval,
                                .cancel_on_disconnect = settings->CancelOnDisconnect,
                                .audit = audit,
                                .ledger = ledger,
                                .model_retries = settings->ModelRetries,
                                .model_retry_budget = settings->ModelRetryBudget},
                               &metrics, settings->PageLanguage);
  if (!service) return 1;  // logged by Setup

  AdminListener admin(*settings, metrics, readiness);
  if (!admin.Start()) return 1;

  server::Lifecycle lifecycle(
      engine, *service, ledger, audit,
      {.ShutdownGrace = settings->ShutdownGrace, .AgentsDir = opts.agents, .OnStopping = [&readiness, &ledger] {
         readiness.SetStopping();
         // A retry's wait ends: the exchange ends with the failure it had.
         ledger->ServiceStopping();
       }});
  return Run(engine, lifecycle, admin, opts.listen);
}
