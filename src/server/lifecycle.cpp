#include "server/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace brinmoor::server {

namespace {

using Clock = std::chrono::steady_clock;

// After the grace time: how long stopped exchanges get to send their end
// and audit before their connections are closed, and how long those
// connections then get to go.
constexpr auto kStoppedExchangesTime = std::chrono::milliseconds(500);
constexpr auto kLastConnectionsTime = std::chrono::milliseconds(400);

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT};
// Each would end the process by default, though none means anything to it.
// SIGXFSZ among them: a write past the file-size limit then fails with
// EFBIG, and its audit line is cut back, instead of the process dying.
constexpr int kIgnoredSignals[] = {SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXFSZ};

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
  }
  return "a signal";
}

// Polls `done` until it holds or `deadline` passes: only while stopping.
bool WaitFor(const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Logs what a reopen of the audit files on `sig` did.
void LogReopen(int sig, const exchange::ReopenOutcome& outcome) {
  for (const Error& err : outcome.failed) {
    log::T("main").Errf("Failed to reopen audit file: %v; its lines go on to the file open before", err);
  }
  log::T("main").Inff("%s: reopened %d audit files, closed %d", SignalName(sig), outcome.reopened, outcome.closed);
}

[[noreturn]] void ExitNow(int sig, exchange::AuditLog& audit) {
  // Lines being written are finished first; no new one starts.
  audit.HoldAppends();
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

struct Lifecycle::State {
  http::Engine* engine;
  std::shared_ptr<const Server> server;
  std::shared_ptr<exchange::Ledger> ledger;
  std::shared_ptr<exchange::AuditLog> audit;
  LifecycleOptions options;

  std::mutex mu;  // held while a signal is acted on; Finish takes it too
  bool finished = false;
  bool stopping = false;
  std::thread stopper;

  void TakeSignals() {
    const sigset_t set = HandledSignals();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::lock_guard lock(mu);
      if (finished) continue;
      if (sig == SIGHUP) {
        (void)server->ReloadAgents(options.AgentsDir);  // logged either way
        LogReopen(sig, audit->ReopenKeeping(AgentsInForce()));
        continue;
      }
      if (sig == SIGUSR1) {
        LogReopen(sig, audit->ReopenAll());
        continue;
      }
      if (stopping) {
        log::T("main").Wrnf("%s again: exiting now, with %d exchanges open", SignalName(sig), ledger->Open());
        ExitNow(sig, *audit);
      }
      stopping = true;
      if (options.OnStopping) options.OnStopping();
      // Closed before the record, which tells that no new connection gets in.
      engine->BeginShutdown();
      log::T("main").Inff("%s: stopping; %d exchanges open may run for up to %ds", SignalName(sig), ledger->Open(),
                          options.ShutdownGrace.count());
      stopper = std::thread([this] { Stop(); });
    }
  }

  // The agents of the table in force, whose audit files stay open.
  std::vector<std::string> AgentsInForce() const {
    std::vector<std::string> ids;
    for (const auto& [id, conf] : *server->Agents()) ids.push_back(id);
    return ids;
  }

  void Stop() {
    http::Engine& e = *engine;
    const Clock::time_point deadline = Clock::now() + options.ShutdownGrace;
    auto settled = [&] { return ledger->Open() == 0 && e.OpenConnections() == 0; };
    if (!WaitFor(settled, deadline)) {
      if (const std::size_t open = ledger->Open(); open != 0) {
        log::T("main").Wrnf("Grace time over: stopping the %d exchanges still open", open);
      }
      ledger->StopAll();
      ledger->WaitIdle(Clock::now() + kStoppedExchangesTime);
      // Whatever is left waits on a client that reads nothing.
      e.CloseConnections();
      WaitFor(settled, Clock::now() + kLastConnectionsTime);
    }
    e.Stop();
  }
};

void Lifecycle::SetUpSignals() {
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (int sig : kIgnoredSignals) signal(sig, SIG_IGN);
}

Lifecycle::Lifecycle(http::Engine& engine, std::shared_ptr<const Server> server,
                     std::shared_ptr<exchange::Ledger> ledger, std::shared_ptr<exchange::AuditLog> audit,
                     LifecycleOptions options)
    : state_(std::make_shared<State>()) {
  state_->engine = &engine;
  state_->server = std::move(server);
  state_->ledger = std::move(ledger);
  state_->audit = std::move(audit);
  state_->options = std::move(options);
}

Lifecycle::~Lifecycle() { Finish(); }

void Lifecycle::Start() {
  // Detached: it waits for signals until the process ends, holding the
  // state, not the lifecycle.
  std::thread([state = state_] { state->TakeSignals(); }).detach();
}

void Lifecycle::Finish() {
  std::thread stopper;
  {
    std::lock_guard lock(state_->mu);
    state_->finished = true;
    stopper = std::move(state_->stopper);
  }
  if (stopper.joinable()) stopper.join();
}

}  // namespace brinmoor::server
