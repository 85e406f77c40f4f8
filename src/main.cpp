// Brinmoor's entry: reads the command line and the environment, configures
// the logger, wires the HTTP framework and serves until the listener fails
// or a stop signal has been handled in order.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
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
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const config::ParseOutcome parsed = config::ParseOptions(argc > 0 ? argv[0] : "brinmoor", args);
  if (parsed.kind != config::ParseOutcome::Kind::kOk) {
    WriteStderr(parsed.message);
    return parsed.ExitCode();
  }
  const config::Options& opts = parsed.options;

  // The environment, read once; its faults are reported once the log is set up.
  const Result<config::Settings> settings = config::ReadSettings();
  if (settings && settings->ApiKey.empty()) {
    log::T("main").Errf("GOOGLE_AI_KEY environment variable is not set");
    return 1;
  }

  log::Setup(log::ParseLogLevel(opts.level));
  const log::Tag tag = log::T("main");
  tag.Inff("Brinmoor version %s, %s mode (build %s)", config::BuildVersion, config::BuildMode, config::BuildTime);
  tag.Inff("%s", "Chat with your agents in the browser; each exchange is relayed to the Gemini API and audited.");

  server::SetupWeb1();
  if (config::BuildMode == "release" || (settings && settings->ReleaseMode)) http::SetMode(http::Mode::kRelease);

  if (!settings) {
    tag.Errf("Invalid setting: %v", settings.error());
    return 1;
  }
  auto proxies = http::ParseTrustedProxies(settings->TrustedProxies);
  if (!proxies) {
    tag.Errf("Invalid TRUSTED_PROXIES: %v", proxies.error());
    return 1;
  }
  net::ClientOptions http_options;
  http_options.ca_file = settings->CAFile;
  http_options.proxies = settings->Proxies;
  Result<std::shared_ptr<const net::Client>> http_client = net::Client::New(std::move(http_options));
  if (!http_client) {
    tag.Errf("Failed to start the model client: %v", http_client.error());
    return 1;
  }
  gemini::ModelApiOptions api_options;
  api_options.BaseURL = settings->BaseURL;
  api_options.ApiKey = settings->ApiKey;
  api_options.StallTimeout = settings->UpstreamStall;
  Result<std::shared_ptr<const gemini::ModelApi>> api = gemini::ModelApi::New(*http_client, std::move(api_options));
  if (!api) {
    tag.Errf("Failed to start the model client: %v", api.error());
    return 1;
  }

  metrics::Metrics metrics;
  server::Readiness readiness;
  server::ServerMetricsObserver observer(metrics);
  auto ledger =
      std::make_shared<exchange::Ledger>(exchange::ChatLimitSettings{.max_exchanges = settings->MaxExchanges,
                                                                     .client_exchanges = settings->ClientExchanges,
                                                                     .client_rate = settings->ClientRate,
                                                                     .max_chat_memory = settings->MaxChatMemory},
                                         &metrics);
  auto audit = std::make_shared<exchange::AuditLog>(opts.msglog, &metrics);

  http::Engine engine;
  engine.SetTrustedProxies(std::move(*proxies));
  engine.SetLimits({.header_timeout = settings->HeaderTimeout,
                    .body_timeout = settings->BodyTimeout,
                    .max_body_bytes = settings->MaxChatBytes});
  engine.SetObserver(&observer);
  engine.Use(http::Recovery());
  server::SetupWeb2(engine);
  auto service = server::Setup(engine, opts.agents,
                               {.api = *api,
                                .model_name = opts.model,
                                .max_reply_bytes = settings->MaxReplyBytes,
                                .heartbeat_interval = settings->HeartbeatInterval,
                                .cancel_on_disconnect = settings->CancelOnDisconnect,
                                .audit = audit,
                                .ledger = ledger},
                               &metrics);
  if (!service) return 1;  // logged by Setup

  // The admin listener: its own engine and thread, no access records (a
  // scrape a second would drown them), never the agents' routes; it answers
  // even while the public listener's clients hold every descriptor.
  http::Engine admin;
  std::thread admin_thread;
  if (!settings->AdminListen.empty()) {
    admin.SetThreads(1);
    admin.KeepDescriptorInReserve();
    admin.Use(http::Recovery());
    server::RegisterAdminRoutes(admin, metrics, readiness);
    auto admin_port = admin.Listen(settings->AdminListen);
    if (!admin_port) {
      tag.Errf("Failed to open the admin listener: %v", admin_port.error());
      return 1;
    }
    tag.Inff("Admin listener (/healthz, /readyz, /metrics) on %s (port %d)", settings->AdminListen, *admin_port);
    admin_thread = std::thread([&admin] {
      if (Error err = admin.Serve()) log::T("main").Errf("Admin listener error: %v", err);
    });
  }
  auto stop_admin = [&] {
    if (!admin_thread.joinable()) return;
    admin.Stop();
    admin_thread.join();
  };

  server::Lifecycle lifecycle(engine, *service, ledger, audit,
                              {.ShutdownGrace = settings->ShutdownGrace,
                               .AgentsDir = opts.agents,
                               .OnStopping = [&readiness] { readiness.SetStopping(); }});
  lifecycle.Start();
  tag.Inff("Starting server on %s", opts.listen);
  if (Error err = engine.Run(opts.listen); err) {
    tag.Errf("Server error: %v", err);
    stop_admin();
    return 1;
  }
  // Only an orderly stop ends serving without an error. Every access record
  // has been written by now: each is written whole before its connection goes.
  lifecycle.Finish();
  stop_admin();
  tag.Inff("Stopped");
  return 0;
}
