#include "server/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "log/logger.h"
#include "server/audit_log.h"

namespace brinmoor::server {

namespace {

using Clock = std::chrono::steady_clock;

// After the grace time: how long stopped exchanges get to send their end
// and audit before their connections are closed, and how long those
// connections then get to go.
constexpr auto kStoppedExchangesTime = std::chrono::milliseconds(500);
constexpr auto kLastConnectionsTime = std::chrono::milliseconds(400);

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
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

[[noreturn]] void ExitNow(int sig) {
  // Lines being written are finished first; no new one starts.
  HoldAuditAppends();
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
  std::shared_ptr<OpenExchanges> exchanges;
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
        continue;
      }
      if (stopping) {
        log::T("main").Wrnf("%s again: exiting now, with %d exchanges open", SignalName(sig), exchanges->Open());
        ExitNow(sig);
      }
      stopping = true;
      if (options.OnStopping) options.OnStopping();
      // Closed before the record, which tells that no new connection gets in.
      engine->BeginShutdown();
      log::T("main").Inff("%s: stopping; %d exchanges open may run for up to %ds", SignalName(sig), exchanges->Open(),
                          options.ShutdownGrace.count());
      stopper = std::thread([this] { Stop(); });
    }
  }

  void Stop() {
    http::Engine& e = *engine;
    const Clock::time_point deadline = Clock::now() + options.ShutdownGrace;
    auto settled = [&] { return exchanges->Open() == 0 && e.OpenConnections() == 0; };
    if (!WaitFor(settled, deadline)) {
      if (const std::size_t open = exchanges->Open(); open != 0) {
        log::T("main").Wrnf("Grace time over: stopping the %d exchanges still open", open);
      }
      exchanges->StopAll();
      exchanges->WaitIdle(Clock::now() + kStoppedExchangesTime);
      // Whatever is left waits on a client that reads nothing.
      e.CloseConnections();
      WaitFor(settled, Clock::now() + kLastConnectionsTime);
    }
    e.Stop();
  }
};

void Lifecycle::BlockSignals() {
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Lifecycle::Lifecycle(http::Engine& engine, std::shared_ptr<const Server> server,
                     std::shared_ptr<OpenExchanges> exchanges, LifecycleOptions options)
    : state_(std::make_shared<State>()) {
  state_->engine = &engine;
  state_->server = std::move(server);
  state_->exchanges = std::move(exchanges);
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
