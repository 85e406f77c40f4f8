// ServerObserver: what the server tells about its connections, requests and
// accepts, for counting and for the records of an accept that backs off.
// Installed once before serving; it must outlive the engine's serving.
//
// Threads: called from every io thread at once; implementations are
// thread-safe and cheap (they run once per connection or request, never per
// byte written).
#pragma once

#include <chrono>
#include <string_view>

namespace brinmoor::http {

// Route labels of requests that match no route pattern.
inline constexpr std::string_view kRouteUnmatched = "unmatched";  // 404, or a redirect to the other form
inline constexpr std::string_view kRouteRefused = "refused";      // answered by the framework: 400, 408, 413, 431

class ServerObserver {
 public:
  virtual ~ServerObserver() = default;

  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
  // A request answered: `route` is the matched pattern or one of the words above.
  virtual void RequestDone(std::string_view route, int status) = 0;
  // The same request, routed, took `took` from its head read to its answer
  // written; nothing by default.
  virtual void RequestTimed(std::string_view route, std::chrono::steady_clock::duration took) {
    (void)route;
    (void)took;
  }
  // Accept failed for want of descriptors, buffers or memory; it is tried
  // again after a pause that doubles up to a second. `attempt` counts the
  // failures in a row, from 1.
  virtual void AcceptFailed(std::string_view reason, unsigned attempt) = 0;
  // Accept works again after `failures` failures in a row.
  virtual void AcceptResumed(unsigned failures) = 0;
};

}  // namespace brinmoor::http
