// The ledger of the process's exchanges: the one place where an exchange's
// life is accounted, from its admission to its end. Begin admits a chat
// under the limits (its places held), lists it among the open exchanges (so
// that an orderly stop finds it and can stop it) and counts it open in the
// metrics; the Entry it gives ends all three at once, with the outcome, in
// End, or on any other way out (an exception included) in its destructor,
// as a failed exchange. The bytes of chat bodies held at once are admitted
// here too, before a body is decoded. With a shared store (SharedLimits)
// the client limits are asked of the store (BeginShared), the process's own
// limit still here; an exchange's tokens go to its client's budget at its end.
//
// Threads: the Ledger from any thread (Begin and an entry's end each take
// the limits' lock and the registry's once). An Entry belongs to its
// exchange's executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "exchange/limits.h"
#include "exchange/open_exchanges.h"
#include "exchange/outcome.h"
#include "exchange/shared_limits.h"
#include "metrics/metrics.h"

namespace brinmoor::exchange {

// How an exchange ended, for the records and the metrics.
struct ExchangeEnd {
  Outcome outcome = Outcome::kFailed;
  int status = 0;        // for kModelError: the model's status, or the code of its error event
  int model_status = 0;  // the status of the model's answer; 0 when none came

  // Per agent: its ID (empty: not counted per agent) and the tokens of the
  // reply's last usage, when one came.
  std::string_view agent{};
  std::optional<metrics::TokenCounts> tokens{};
};

class Ledger {
 public:
  // `metrics` may be null (nothing counted); not owned, outlives the ledger.
  // With `shared`, the client limits are counted in that store.
  explicit Ledger(ChatLimitSettings limits, metrics::Metrics* metrics = nullptr,
                  std::optional<SharedLimitSettings> shared = std::nullopt);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // One open exchange: its places in the limits, in the registry and in
  // the open-exchanges gauge, all given back at its end.
  class Entry {
   public:
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // An entry not ended ends here as kFailed.
    ~Entry();

    // The exchange's stop, as the registry sees it.
    ExchangeControl& control() const { return *control_; }
    // One content event went to the browser: the first one's time and the
    // count go to the metrics at the end.
    void EventRelayed();
    // Ends the exchange with `end`: its places given back, its outcome and
    // figures counted. Once; later calls do nothing.
    void End(const ExchangeEnd& end);

   private:
    friend class Ledger;
    Entry(Ledger& ledger, ChatLimits::Ticket ticket, std::shared_ptr<ExchangeControl> control,
          SharedLimits::Lease lease = {});

    Ledger* ledger_;  // null once ended (or moved from)
    ChatLimits::Ticket ticket_;
    SharedLimits::Lease lease_;
    std::shared_ptr<ExchangeControl> control_;
    Clock::time_point started_;
    std::optional<Clock::duration> first_event_;
    std::uint64_t events_ = 0;
  };

  // What Begin gives: the open exchange, or the answer to a refused chat.
  struct Admission {
    std::optional<Entry> entry;  // empty when refused
    RefusedAnswer refused;       // when refused
  };

  // Holds a chat body's `bytes` among the bytes of bodies held at once
  // until the reservation goes, or refuses it as for a busy process.
  ChatLimits::Admission AdmitBody(std::string_view client, std::size_t bytes);

  // Admits and opens an exchange of `client` (the address of the access
  // records) that runs on `executor`, or says why not: a refusal is counted
  // and logged by the limits. After StopAll an exchange is stopped as it
  // opens.
  Admission Begin(std::string_view client, boost::asio::any_io_executor executor);

  // Whether the client limits are counted in a shared store: then
  // BeginShared admits, on the exchange's own executor.
  bool Shares() const { return shared_ != nullptr; }
  // Begin, with the client limits asked of the store. When the store
  // cannot answer, they are counted in the process, or the chat is refused
  // as for a busy process, as the settings say.
  boost::asio::awaitable<Admission> BeginShared(std::string client, boost::asio::any_io_executor executor);

  // Exchanges open now.
  std::size_t Open() const { return open_.Open(); }
  // Asks every open exchange, and every one that opens later, to stop
  // reading the model (the end of the grace time at shutdown).
  void StopAll() { open_.StopAll(); }
  // The service has begun an orderly stop: exchanges wait for no retry.
  void ServiceStopping() { open_.ServiceStopping(); }
  // Where the exchanges count what the ledger does not; may be null.
  metrics::Metrics* metrics() const { return metrics_; }
  // Waits until no exchange is open or `deadline` passes; true when none is.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const { return open_.WaitIdle(deadline); }

  // The limits themselves (for tests).
  const ChatLimits& limits() const { return limits_; }

 private:
  // The admission of `places`: an entry listed among the open exchanges
  // (with the store's `lease`), or the refusal.
  Admission Enter(ChatLimits::Admission places, boost::asio::any_io_executor executor, SharedLimits::Lease lease = {});

  ChatLimits limits_;
  OpenExchanges open_;
  metrics::Metrics* const metrics_;
  std::unique_ptr<SharedLimits> shared_;  // null without a store
};

}  // namespace brinmoor::exchange
