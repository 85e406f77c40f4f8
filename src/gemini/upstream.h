// The upstream loop: every request to the model API runs as one libcurl
// transfer in a single multi handle (so connections and TLS sessions are
// reused across exchanges), driven by curl's socket API on one epoll-based
// thread of its own, "the upstream thread". Only that thread calls libcurl.
// A transfer's reply is cut into server-sent events there and handed to the
// exchange's coroutine through a small bounded queue; while the queue is full
// the transfer is paused, so a slow browser holds back the model's stream
// instead of filling memory. Transfers speak HTTP/1.1, one connection each
// while they run, so pausing one holds back no other.
//
// Threads: Start once (main, before serving; or lazily by the first client).
// Upstream::Post, Transfer::Next and Transfer::Cancel may be called from any
// thread; Next completes on the awaiting coroutine's own executor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace brinmoor::gemini {

namespace asio = boost::asio;

struct UpstreamOptions {
  std::string BaseURL = "https://generativelanguage.googleapis.com";
  std::string CAFile;                // empty: the system's trust store
  long ConnectTimeoutSeconds = 30;
  // No byte from the model for this long fails the transfer; the clock starts
  // when the request goes out and stands still while back-pressure pauses it.
  long StallTimeoutSeconds = 300;
  std::size_t QueueCapacity = 8;     // events buffered per transfer before pausing
};

// Defaults overridden by the environment: GOOGLE_AI_BASE_URL, BRINMOOR_CA_FILE
// (a PEM bundle that replaces the system's trust store),
// BRINMOOR_UPSTREAM_STALL_SECONDS.
UpstreamOptions UpstreamOptionsFromEnv();

// What a transfer hands its reader: one event's data, the end of a complete
// reply, or the error that ended it (transport failure, HTTP error status).
struct StreamItem {
  enum class Kind { kEvent, kEnd, kError };
  Kind kind = Kind::kEnd;
  std::string data;  // kEvent
  Error error;       // kError
};

class Transfer;

class Upstream {
 public:
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Starts the process-wide loop and its thread; an error when it already
  // runs or the system refuses (curl, epoll). The loop runs until exit.
  static Error Start(UpstreamOptions options);
  // The running loop, started with UpstreamOptionsFromEnv() if nobody
  // started it yet; an error when it cannot start.
  static Result<Upstream*> Get();

  const UpstreamOptions& options() const { return options_; }

  // Starts POST `url` with the JSON `body`, the key in "x-goog-api-key".
  // The request goes out on the upstream thread shortly after.
  std::unique_ptr<Transfer> Post(std::string url, std::string api_key, std::string body);

 private:
  friend class Transfer;
  struct Impl;
  explicit Upstream(UpstreamOptions options);
  UpstreamOptions options_;
  std::unique_ptr<Impl> impl_;
};

// One request and its reply, shared by the upstream thread and one reader.
class Transfer {
 public:
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // The next item. After kEnd or kError nothing more comes; one reader only,
  // and one Next at a time.
  asio::awaitable<StreamItem> Next();

  // Stops the transfer if it still runs; no item follows. The destructor
  // does the same.
  void Cancel();

  struct State;  // shared with the upstream thread

 private:
  friend class Upstream;
  explicit Transfer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace brinmoor::gemini
