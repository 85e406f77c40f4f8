// The serving process's signals. SIGTERM or SIGINT begins an orderly stop:
// the listener closes, each connection closes after the answer it is on,
// open exchanges may run on for the grace time and are then stopped (each
// still ends its stream and writes its audit line), and Serve returns. A
// second SIGTERM or SIGINT ends the process at once, though never in the
// middle of an audit line. SIGHUP reloads the agents folder.
//
// Threads: BlockSignals first thing in main, before any other thread exists;
// Start and Finish on the start-up thread. The signals are taken by a thread
// of the lifecycle's own, the orderly stop runs on another.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/engine.h"
#include "server/exchanges.h"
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
  // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and so in every
  // thread it starts later: they are taken by the lifecycle's thread only.
  static void BlockSignals();

  Lifecycle(http::Engine& engine, std::shared_ptr<const Server> server, std::shared_ptr<OpenExchanges> exchanges,
            LifecycleOptions options);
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
