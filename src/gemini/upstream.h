// The upstream loops: every request to the model API runs as one libcurl
// transfer on the loop of the io_context that runs its exchange, so a
// reply's bytes go from the model's socket to the browser's on one thread,
// with no hand-off between threads. A context's loop drives its multi
// handles through curl's socket API from that context (an epoll set of
// curl's sockets, waited on as one descriptor, and one timer); each handle
// holds at most a few hundred transfers, and connections and TLS sessions
// are reused among the transfers of a handle. A transfer's reply is cut into
// server-sent events and handed to the exchange's coroutine through a small
// bounded queue; while the queue is full the transfer is paused, so a slow
// browser holds back the model's stream instead of filling memory. Transfers
// speak HTTP/1.1, one connection each while they run, so pausing one holds
// back no other.
//
// Threads: Start once (main, before serving; or lazily by the first client);
// Get from any thread. Post, Transfer::Next, Transfer::Cancel and the
// Transfer's destructor run on the thread of the io_context given to Post,
// which must be run by one thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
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

  // Sets the process-wide options and makes sure curl can run here; an error
  // when already started or the system refuses (curl, epoll). The settings
  // stay until exit; each io_context gets its loop on its first Post.
  static Error Start(UpstreamOptions options);
  // The started upstream, started with UpstreamOptionsFromEnv() if nobody
  // started it yet; an error when it cannot start.
  static Result<Upstream*> Get();

  const UpstreamOptions& options() const { return options_; }

  // Starts POST `url` with the JSON `body`, the key in "x-goog-api-key", on
  // the loop of `executor`'s io_context; Next completes on `executor`.
  std::unique_ptr<Transfer> Post(const asio::any_io_executor& executor, std::string url, std::string api_key,
                                 std::string body);

 private:
  explicit Upstream(UpstreamOptions options) : options_(std::move(options)) {}
  UpstreamOptions options_;
};

// One request and its reply, shared by its context's loop and one reader.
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

  struct State;  // shared with the loop

 private:
  friend class Upstream;
  explicit Transfer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace brinmoor::gemini
