// The serving process's signals. SIGTERM, SIGINT or SIGQUIT begins an
// orderly stop: the listener closes, each connection closes after the answer
// it is on, open exchanges may run on for the grace time and are then
// stopped (each still ends its stream and writes its audit line), and Serve
// returns. A second stop signal ends the process at once, though never in
// the middle of an audit line. SIGHUP reloads the agents folder and reopens
// the audit files (closing those of agents gone); SIGUSR1 reopens the audit
// files, after a rotation. SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF and SIGXFSZ
// are ignored.
//
// Threads: SetUpSignals first thing in main, before any other thread exists;
// Start and Finish on the start-up thread. The signals are taken by a thread
// of the lifecycle's own, the orderly stop runs on another.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "exchange/audit_log.h"
#include "exchange/ledger.h"
#include "http/engine.h"
#include "server/routes.h"

namespace brinmoor::server {

struct LifecycleOptions {
  std::chrono::seconds ShutdownGrace{25};
  std::string AgentsDir;
  // Called once as an orderly stop begins, before the listener closes (the
  // readiness answer turns to "stopping").
  std::function<void()> OnStopping;
};

class Lifecycle {
 public:
  // Blocks the signals above in the calling thread and so in every thread it
  // starts later (they are taken by the lifecycle's thread only), and
  // ignores the ignored ones for the whole process.
  static void SetUpSignals();

  // The ledger's open exchanges are waited on and stopped; the audit log is
  // reopened, and held at an immediate exit.
  Lifecycle(http::Engine& engine, std::shared_ptr<const Server> server, std::shared_ptr<exchange::Ledger> ledger,
            std::shared_ptr<exchange::AuditLog> audit, LifecycleOptions options);
  ~Lifecycle();  // Finish
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Starts taking signals.
  void Start();
  // Serve has returned: waits for the orderly stop's thread and takes no
  // more signals.
  void Finish();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brinmoor::server
