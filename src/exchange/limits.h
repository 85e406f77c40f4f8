// Limits on chats that protect the model API key: open exchanges in the
// whole process and per client address, new exchanges per client address
// per minute (a token bucket, on brinmoor::Clock), model tokens per client
// address per rolling day (a TokenBudget), each off unless set. A
// chat is admitted with a ticket that holds its places until it is
// destroyed, or refused with the answer to give; refusals are counted and
// logged at WRN at most once a minute per client. A client is counted by its
// ClientKey. The table of clients holds at most `max_clients` entries. Apart
// from these, the bytes of chat bodies held at once (ChatMemory) bound the
// process's memory. The exchange's Ledger holds the limits; the chat handler
// asks it for a body's bytes, the exchange for its places.
//
// Threads: Admit and the tickets' release may run on any io thread at once;
// they share one lock, taken once when a chat starts and once when it ends.
// ChatMemory takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "exchange/outcome.h"
#include "metrics/metrics.h"

namespace brinmoor::exchange {

// A bucket that holds at most `capacity` tokens and gains `capacity` of them
// a minute; full when made. Single-threaded; the caller gives the time.
class TokenBucket {
 public:
  using Clock = brinmoor::Clock;
  TokenBucket(double capacity, Clock::time_point now) : capacity_(capacity), tokens_(capacity), at_(now) {}

  // Takes one token if there is one.
  bool Take(Clock::time_point now);
  // How long until a token is there (zero when one is).
  Clock::duration UntilNext(Clock::time_point now) const;
  // True when refilled to capacity: forgetting the bucket then loses nothing.
  bool Full(Clock::time_point now) const;

 private:
  double Tokens(Clock::time_point now) const;
  double capacity_;
  double tokens_;
  Clock::time_point at_;  // when tokens_ was counted
};

// The model tokens a client spent over the last day, in slots of a quarter
// of an hour: tokens count from the slot they were spent in until a day
// after its end. Single-threaded; the caller gives the time.
class TokenBudget {
 public:
  using Clock = brinmoor::Clock;
  static constexpr std::chrono::milliseconds kWindow = std::chrono::hours(24);
  static constexpr std::chrono::milliseconds kSlot = std::chrono::minutes(15);

  void Add(std::uint64_t tokens, Clock::time_point now);
  // The tokens counted at `now`.
  std::uint64_t Spent(Clock::time_point now);
  // No token counts at `now` (Spent(now) == 0, without the sum).
  bool Empty(Clock::time_point now) {
    Forget(now);
    return slots_.empty();  // Add keeps no slot of 0 tokens
  }
  // How long until fewer than `budget` tokens are counted (zero when they are now).
  Clock::duration UntilBelow(std::uint64_t budget, Clock::time_point now);

 private:
  static std::int64_t SlotOf(Clock::time_point t);
  void Forget(Clock::time_point now);
  // Slot, tokens; oldest first. A vector: empty, it holds no memory, and
  // every entry of the client table has one.
  std::vector<std::pair<std::int64_t, std::uint64_t>> slots_;
};

// The bytes of chat bodies held at once by the process. A chat reserves its
// body's size before the body is decoded and keeps it until its exchange has
// ended: the turns, the model request and the audit line are all made from
// the body, each several times its size at worst.
class ChatMemory {
 public:
  explicit ChatMemory(std::size_t max_bytes) : max_(max_bytes) {}
  ChatMemory(const ChatMemory&) = delete;
  ChatMemory& operator=(const ChatMemory&) = delete;

  // Holds its bytes until it is destroyed; empty (false) when refused.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept : memory_(other.memory_), bytes_(other.bytes_) {
      other.memory_ = nullptr;
    }
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }
    explicit operator bool() const { return memory_ != nullptr; }

   private:
    friend class ChatMemory;
    Reservation(ChatMemory* memory, std::size_t bytes) : memory_(memory), bytes_(bytes) {}
    void Release();
    ChatMemory* memory_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Reserves `bytes`, or gives an empty reservation when the bytes held
  // would then pass the bound. Any thread.
  Reservation Reserve(std::size_t bytes);
  // The bytes reserved now.
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> held_{0};
};

// The key by which the limits count a client address (as the access records
// show it): one spelling per client, so that writing an address another way
// does not make a new client. An IPv4-mapped IPv6 address is its IPv4
// address ("192.0.2.1"); an IPv6 address stands for its /64
// ("2001:db8:0:1::/64"), the block a single host is commonly given; any other
// text is its own key.
std::string ClientKey(std::string_view client);

// The seconds of a Retry-After for a wait of `wait`: at least one.
int RetrySeconds(Clock::duration wait);

// The answer to a refused chat: 503 (busy) or 429 (the client's limits),
// its JSON body and the seconds of its Retry-After.
struct RefusedAnswer {
  int status = 0;
  std::string_view body;
  int retry_after_seconds = 0;
};

struct ChatLimitSettings {
  std::size_t max_exchanges = 0;     // open in the process; 0: no limit
  std::size_t client_exchanges = 0;  // open per client address; 0: no limit
  std::size_t client_rate = 0;       // new per client address per minute; 0: no limit
  std::size_t max_clients = 65536;   // entries of the client table (and of the log's table)
  std::size_t max_chat_memory = 0;   // bytes of chat bodies held at once; 0: no limit
  // Model tokens (prompt and reply) per client address per rolling day; 0: no limit.
  std::uint64_t client_tokens_per_day = 0;
};

// What an admission counts: the process's open exchanges alone (when the
// client limits are counted elsewhere), or the client's limits too.
enum class Counted { kProcessAndClient, kProcessOnly };

class ChatLimits {
 public:
  using Clock = brinmoor::Clock;
  // The Retry-After of a refusal for open exchanges: one ends when its
  // reply does, a few seconds being the usual wait.
  static constexpr int kRetryAfterOpenSeconds = 5;

  // `metrics` may be null; not owned, must outlive every ticket.
  explicit ChatLimits(ChatLimitSettings settings, metrics::Metrics* metrics = nullptr);
  ChatLimits(const ChatLimits&) = delete;
  ChatLimits& operator=(const ChatLimits&) = delete;

 private:
  struct Client;

 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : limits_(other.limits_), entry_(other.entry_) { other.limits_ = nullptr; }
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { Release(); }

    // The exchange spent `tokens` of its client's budget (when the client
    // table is kept).
    void Spend(std::uint64_t tokens, Clock::time_point now = Clock::now());

   private:
    friend class ChatLimits;
    Ticket(ChatLimits* limits, Client* entry) : limits_(limits), entry_(entry) {}
    void Release();
    ChatLimits* limits_ = nullptr;
    Client* entry_ = nullptr;  // the client's entry, when the client table is kept
  };

  struct Admission {
    bool admitted = false;
    RefusedAnswer refused;           // when refused
    Ticket ticket;                   // when admitted by Admit: hold it for the exchange's life
    ChatMemory::Reservation memory;  // when admitted by AdmitBody: the same
  };

  // Admits a new chat from `address` (the client address of the access
  // records) or says why not. Takes a token of the client's bucket only when
  // admitted. A refusal's record names the client by its key.
  Admission Admit(std::string_view address, Clock::time_point now = Clock::now(),
                  Counted counted = Counted::kProcessAndClient);

  // Refuses a chat of `address` for `why`, counted and logged as Admit's
  // refusals are: for limits decided elsewhere.
  Admission Refused(Refusal why, std::string_view address, int retry_after_seconds,
                    Clock::time_point now = Clock::now());

  // Adds `tokens` to the budget of the client `key` (a ClientKey), when the
  // budget is kept: for exchanges admitted elsewhere whose count could not
  // go there.
  void Spend(std::string_view key, std::uint64_t tokens, Clock::time_point now = Clock::now());

  // Whether any client limit is set: only then is a client table kept.
  bool KeepsClients() const {
    return settings_.client_exchanges != 0 || settings_.client_rate != 0 || settings_.client_tokens_per_day != 0;
  }

  // Admits a chat body of `bytes` into the bytes of chat bodies held at
  // once, or refuses it as a busy process is refused (503, counted and
  // logged the same).
  Admission AdmitBody(std::string_view client, std::size_t bytes, Clock::time_point now = Clock::now());

  // Entries of the client table (for tests).
  std::size_t ClientCount() const;
  // Tickets held now (for tests).
  std::size_t Open() const;

 private:
  struct Client {
    std::string key;  // ClientKey
    std::size_t open = 0;
    TokenBucket bucket;
    TokenBudget spent;
  };
  using ClientList = std::list<Client>;  // most recently used first

  // The client's limits for `entry`; an admission when refused.
  std::optional<Admission> CheckClient(Client& entry, std::string_view address, Clock::time_point now);
  // The client's entry, made (and moved to the front) when needed; null when
  // the table is full of clients with open exchanges.
  Client* Find(std::string_view key, Clock::time_point now);
  // Counts and (once a minute per client key) logs the refusal of `address`.
  Admission Refuse(Refusal why, std::string_view address, int retry_after, Clock::time_point now);
  // True when a refusal of `client` may be logged now.
  bool ShouldLog(std::string_view client, Clock::time_point now);
  void Release(Client* entry);

  const ChatLimitSettings settings_;
  metrics::Metrics* const metrics_;
  ChatMemory memory_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  ClientList clients_;
  std::unordered_map<std::string_view, ClientList::iterator> index_;  // keys point into clients_
  std::unordered_map<std::string, Clock::time_point> logged_;         // last WRN per client key
  Clock::time_point logged_overflow_{};                               // last WRN for clients past the log's table
};

}  // namespace brinmoor::exchange
