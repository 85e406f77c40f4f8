// Test support for the fault, hostile-client and audit tests: many chat
// exchanges at once over keep-alive connections, crowds of idle and dripping
// connections, a look at a process's descriptors and memory, and the small
// helpers these tests share (chat bodies, audit lines, counting).
//
// Threads: RunChats blocks its caller and runs its own io thread; a Crowd
// runs an io thread of its own until destroyed. Call each from one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/wait.h"

namespace test_support {

using namespace std::chrono_literals;

// The chat body with one "user" message holding `text`.
std::string ChatBody(std::string_view text);

// Occurrences of `what` in `text`.
int Count(std::string_view text, std::string_view what);

// The error event the chat answer carries when the model's reply fails.
std::string ErrorEvent(int status, std::string_view message);

// The level names ("DBG", "ERR", ...) of the records in the service's log
// `log` that hold `what`, in order.
std::vector<std::string> LevelsOf(std::string_view log, std::string_view what);

// The lines of a file, without their line feeds; a last line without one is
// kept, and flagged through `unterminated` when given.
std::vector<std::string> FileLines(const std::string& path, bool* unterminated = nullptr);

// Open descriptors and resident memory of a running process, from /proc.
struct ProcUsage {
  int fds = -1;
  long rss_kb = -1;
};
ProcUsage UsageOf(pid_t pid);

// One exchange to run and how the client behaves in it.
struct ChatCall {
  std::string target = "/tutor/chat";
  std::string body;
  std::string user_agent = "faults-test";
  // -1: send the whole request. Otherwise send this many bytes of it, then
  // leave (the request is never complete).
  long send_only = -1;
  // -1: read the whole answer. Otherwise leave after this many bytes of the
  // answer (0: right after sending).
  long read_only = -1;
  bool reset = false;  // leave with a reset (SO_LINGER 0) instead of a FIN
};

// What the client saw of one exchange.
struct ChatOutcome {
  int status = 0;          // 0: no whole answer (also for calls that left early)
  bool done = false;       // the body ends with "data: [DONE]"
  int content_events = 0;  // "data: {\"content\"" events in the body
  std::string body;        // kept only when asked for
  std::string error;       // transport failure, if any
  double seconds = 0;      // from the first byte sent to the end of the answer
};

struct RunOptions {
  int concurrency = 16;  // exchanges in flight at most
  bool keep_bodies = false;
  std::chrono::seconds timeout = 120s;  // for the whole run
};

// Runs `calls` against 127.0.0.1:port with at most options.concurrency in
// flight; each worker keeps its connection alive between whole exchanges and
// opens a fresh one after a call that left early. Outcomes are in the order
// of `calls`.
std::vector<ChatOutcome> RunChats(int port, const std::vector<ChatCall>& calls, const RunOptions& options = {});

// A crowd of connections held open against 127.0.0.1:port: idle ones that
// never send a byte, and drippers that send a request one byte per period.
// Every connection watches for the server closing it.
class Crowd {
 public:
  explicit Crowd(int port);
  ~Crowd();  // closes every connection
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Opens `n` idle connections, at most 256 connects in flight; gives how
  // many connected.
  int OpenIdle(int n);
  // Opens `n` connections that each send `request` one byte per `period`
  // (their first bytes spread over one period); gives how many connected.
  int StartDrippers(int n, std::string request, std::chrono::milliseconds period);

  int Open() const { return open_.load(); }              // connected, not yet closed by the server
  int ClosedByServer() const { return closed_.load(); }  // end of stream or reset seen
  long BytesDripped() const { return dripped_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> open_{0};
  std::atomic<int> closed_{0};
  std::atomic<long> dripped_{0};
};

}  // namespace test_support
