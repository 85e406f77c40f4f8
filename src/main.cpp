// Brinmoor's entry: reads the command line and the environment, configures
// the logger, wires the HTTP framework and serves until the listener fails.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/build_info.h"
#include "config/options.h"
#include "config/settings.h"
#include "http/engine.h"
#include "http/mode.h"
#include "http/recovery.h"
#include "log/logger.h"
#include "gemini/client.h"
#include "net/client.h"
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

  http::Engine engine;
  engine.SetTrustedProxies(std::move(*proxies));
  engine.SetLimits({.header_timeout = settings->HeaderTimeout, .body_timeout = settings->BodyTimeout});
  engine.Use(http::Recovery());
  server::SetupWeb2(engine);
  if (Error err = server::Setup(engine, opts.agents, opts.msglog,
                                {.Api = *api, .ModelName = opts.model, .MaxReplyBytes = settings->MaxReplyBytes})) {
    return 1;  // logged by Setup
  }

  tag.Inff("Starting server on %s", opts.listen);
  if (Error err = engine.Run(opts.listen); err) {
    tag.Errf("Server error: %v", err);
    return 1;
  }
  return 0;
}
