// The per-client limits (open exchanges, new exchanges a minute, model
// tokens a day) counted in Redis, so that every instance naming the same
// store shares them. One script decides an admission atomically on the
// server, on the server's clock; open exchanges are a sorted set per client
// whose members (one per exchange) expire unless refreshed while their
// exchange runs, so that an instance that dies leaks nothing for longer
// than the lease; every key has an expiry. Each serving thread has its own
// link to the store (store::RedisLink), made as its first chat comes.
// When the store cannot answer, the ledger counts in the process or
// refuses, as the settings say; the loss and the return of the store are
// logged once each, not per chat.
//
// Threads: Admit, a Lease and its Spend run on the exchange's executor (a
// serving thread), which drives that thread's link. The log of the store's
// health takes a lock, only as a link goes down or comes back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "exchange/limits.h"
#include "exchange/outcome.h"
#include "metrics/metrics.h"
#include "store/redis_address.h"

namespace brinmoor::store {
class RedisLink;
}

namespace brinmoor::exchange {

struct SharedLimitSettings {
  store::RedisAddress address;
  std::string prefix = "brinmoor:";  // of every key
  Clock::duration deadline = std::chrono::milliseconds(50);
  Clock::duration lease = std::chrono::seconds(30);  // of an open exchange's place, refreshed while it runs
  bool fail_closed = false;                          // refuse (503) rather than count locally when the store fails
};

class SharedLimits {
 public:
  // `limits` names the client limits counted in the store; `metrics` may be
  // null. Both outlive every link (the serving threads' contexts).
  SharedLimits(SharedLimitSettings settings, const ChatLimitSettings& limits, metrics::Metrics* metrics);
  SharedLimits(const SharedLimits&) = delete;
  SharedLimits& operator=(const SharedLimits&) = delete;

  // An admitted exchange's place in the store: refreshed while it is held,
  // given back when it is destroyed.
  class Lease {
   public:
    struct State;
    Lease() = default;
    explicit Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    // The exchange spent `tokens` of its client's budget: counted in the
    // store, or in `fallback` when the store cannot take them.
    void Spend(std::uint64_t tokens, ChatLimits& fallback);

   private:
    void Release();
    std::shared_ptr<State> state_;
  };

  struct Verdict {
    enum class Kind { kAdmitted, kRefused, kStoreFailed };
    Kind kind = Kind::kStoreFailed;
    Refusal why = Refusal::kBusy;  // when refused
    int retry_after_seconds = 0;   // when refused
    Lease lease;                   // when admitted
  };

  // Asks the store to admit a chat of `address` on `executor`'s thread.
  boost::asio::awaitable<Verdict> Admit(std::string_view address, const boost::asio::any_io_executor& executor);

  bool FailClosed() const { return settings_.fail_closed; }
  metrics::Metrics* metrics() const { return metrics_; }

 private:
  std::shared_ptr<store::RedisLink> LinkFor(const boost::asio::any_io_executor& executor);
  // The admission script's keys and arguments.
  std::vector<std::string> AdmitArgs(const std::string& client, const std::string& id) const;
  void LinkDown(const std::string& why);
  void LinkUp();
  void StoreFailed() const;

  const SharedLimitSettings settings_;
  const ChatLimitSettings limits_;
  metrics::Metrics* const metrics_;
  const std::string instance_;  // makes exchange IDs unique across instances
  std::atomic<std::uint64_t> next_id_{0};
  std::string shown_;  // the store's address as records show it

  std::mutex health_mu_;
  int links_down_ = 0;
  bool lost_ = false;
};

}  // namespace brinmoor::exchange
