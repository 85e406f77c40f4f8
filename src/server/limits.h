// Limits on chats that protect the model API key: open exchanges in the
// whole process and per client address, new exchanges per client address
// per minute (a token bucket), each off unless set. A chat is admitted with
// a ticket that holds its places until it is destroyed, or refused with the
// answer to give; refusals are counted and logged at WRN at most once a
// minute per client. A client is counted by its ClientKey. The table of
// clients holds at most `max_clients` entries.
//
// Threads: Admit and the tickets' release may run on any io thread at once;
// they share one lock, taken once when a chat starts and once when it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "metrics/metrics.h"

namespace brinmoor::server {

// A bucket that holds at most `capacity` tokens and gains `capacity` of them
// a minute; full when made. Single-threaded; the caller gives the time.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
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

// The key by which the limits count a client address (as the access records
// show it): one spelling per client, so that writing an address another way
// does not make a new client. An IPv4-mapped IPv6 address is its IPv4
// address ("192.0.2.1"); an IPv6 address stands for its /64
// ("2001:db8:0:1::/64"), the block a single host is commonly given; any other
// text is its own key.
std::string ClientKey(std::string_view client);

struct ChatLimitSettings {
  std::size_t max_exchanges = 0;     // open in the process; 0: no limit
  std::size_t client_exchanges = 0;  // open per client address; 0: no limit
  std::size_t client_rate = 0;       // new per client address per minute; 0: no limit
  std::size_t max_clients = 65536;   // entries of the client table (and of the log's table)
};

class ChatLimits {
 public:
  using Clock = std::chrono::steady_clock;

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

   private:
    friend class ChatLimits;
    Ticket(ChatLimits* limits, Client* entry) : limits_(limits), entry_(entry) {}
    void Release();
    ChatLimits* limits_ = nullptr;
    Client* entry_ = nullptr;  // the client's entry, when the client table is kept
  };

  struct Admission {
    bool admitted = false;
    int status = 0;               // when refused: 503 or 429
    std::string_view body;        // when refused: the JSON answer
    int retry_after_seconds = 0;  // when refused
    Ticket ticket;                // when admitted: hold it for the exchange's life
  };

  // Admits a new chat from `address` (the client address of the access
  // records) or says why not. Takes a token of the client's bucket only when
  // admitted. A refusal's record names the client by its key.
  Admission Admit(std::string_view address, Clock::time_point now = Clock::now());

  // Entries of the client table (for tests).
  std::size_t ClientCount() const;

 private:
  struct Client {
    std::string key;  // ClientKey
    std::size_t open = 0;
    TokenBucket bucket;
  };
  using ClientList = std::list<Client>;  // most recently used first

  bool KeepsClients() const { return settings_.client_exchanges != 0 || settings_.client_rate != 0; }
  // The client's entry, made (and moved to the front) when needed; null when
  // the table is full of clients with open exchanges.
  Client* Find(std::string_view key, Clock::time_point now);
  Admission Refuse(metrics::Refusal why, std::string_view client, int retry_after, Clock::time_point now);
  // True when a refusal of `client` may be logged now.
  bool ShouldLog(std::string_view client, Clock::time_point now);
  void Release(Client* entry);

  const ChatLimitSettings settings_;
  metrics::Metrics* const metrics_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  ClientList clients_;
  std::unordered_map<std::string_view, ClientList::iterator> index_;  // keys point into clients_
  std::unordered_map<std::string, Clock::time_point> logged_;         // last WRN per client key
  Clock::time_point logged_overflow_{};                               // last WRN for clients past the log's table
};

}  // namespace brinmoor::server
