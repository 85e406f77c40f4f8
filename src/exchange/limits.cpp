/*
 * Decides whether a chat may start and keeps the counts behind that decision. Admit checks the
 * process limit, finds or makes the client's entry, lets CheckClient test it, and only then
 * changes any count, so a refusal has nothing to undo. The ticket it returns points at that entry
 * and gives both places back when released. One mutex guards the client table, the open counts and
 * the log table; the private helpers expect it to be held already. Body bytes are counted apart,
 * in an atomic.
 */
#include "exchange/limits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/ip.h"
#include "log/logger.h"

namespace brinmoor::exchange {

namespace {

// RefusedAnswer keeps only a view of its body, so these must be literals or other text that lives
// as long as the process.
constexpr std::string_view kBusyJSON = R"({"error":"service busy"})";
constexpr std::string_view kTooManyJSON = R"({"error":"too many requests"})";
constexpr std::string_view kBudgetJSON = R"({"error":"token budget exhausted"})";
// An open exchange ends when its reply does: a few seconds is the usual
// wait, and it keeps retrying browsers from hammering.
constexpr int kRetryAfterOpenSeconds = ChatLimits::kRetryAfterOpenSeconds;
constexpr auto kLogEvery = std::chrono::minutes(1);

// The leading bits of an IPv6 address that one client is counted by.
constexpr int kClientPrefixBits = 64;

}  // namespace

// Rounds up, so that a client is not told to return before its wait is over: 1.2 s gives 2, and
// 0.2 s or zero gives 1.
int RetrySeconds(Clock::duration wait) {
  return std::max(1, static_cast<int>(std::ceil(std::chrono::duration<double>(wait).count())));
}

std::string ClientKey(std::string_view client) {
  std::optional<IP> ip = ParseIP(client);
  if (!ip) return std::string(client);
  if (ip->Is4()) return FormatIP(*ip);
  // Clears every byte after the first 8, so 2001:db8:0:1:aaaa::5 and 2001:db8:0:1::9 both become
  // 2001:db8:0:1::/64.
  std::fill(ip->bytes.begin() + kClientPrefixBits / 8, ip->bytes.end(), 0);
  return FormatIP(*ip) + "/" + std::to_string(kClientPrefixBits);
}

// Computes the refill on demand, without storing it. With a capacity of 30 the bucket gains half a
// token a second, so an empty one holds 5 after 10 s.
double TokenBucket::Tokens(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - at_).count();
  // `now` is read before the lock is taken, so a caller can arrive with a time earlier than at_;
  // that must not drain the bucket.
  if (elapsed <= 0) return tokens_;
  return std::min(capacity_, tokens_ + elapsed * capacity_ / 60.0);
}

bool TokenBucket::Take(Clock::time_point now) {
  const double tokens = Tokens(now);
  if (tokens < 1.0) return false;
  tokens_ = tokens - 1.0;
  // at_ does not move back, or the same stretch of time would be refilled twice.
  at_ = std::max(at_, now);
  return true;
}

// With a capacity of 30 and 0.25 tokens left, 0.75 are missing, which takes 1.5 s. The capacity
// must not be zero; CheckClient asks only when client_rate is set.
TokenBucket::Clock::duration TokenBucket::UntilNext(Clock::time_point now) const {
  const double missing = 1.0 - Tokens(now);
  if (missing <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(missing * 60.0 / capacity_));
}

bool TokenBucket::Full(Clock::time_point now) const { return Tokens(now) >= capacity_; }

std::int64_t TokenBudget::SlotOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() / kSlot.count();
}

void TokenBudget::Forget(Clock::time_point now) {
  // A slot counts until a day after its end.
  const std::int64_t first = SlotOf(now - kWindow);
  // Relies on slots_ being sorted by slot. A day is 96 slots, so tokens of slot 100 still count
  // during slot 196 and go when slot 197 begins.
  const auto kept = std::find_if(slots_.begin(), slots_.end(), [first](const auto& s) { return s.first >= first; });
  slots_.erase(slots_.begin(), kept);
}

void TokenBudget::Add(std::uint64_t tokens, Clock::time_point now) {
  if (tokens == 0) return;
  Forget(now);
  const std::int64_t slot = SlotOf(now);
  // A `now` slightly older than the newest slot, from a thread that waited for the lock, is added
  // to that slot. Appending it would break the oldest-first order that Forget and UntilBelow need.
  if (!slots_.empty() && slots_.back().first >= slot) {
    slots_.back().second += tokens;
  } else {
    slots_.emplace_back(slot, tokens);
  }
}

std::uint64_t TokenBudget::Spent(Clock::time_point now) {
  Forget(now);
  std::uint64_t sum = 0;
  for (const auto& [slot, tokens] : slots_) sum += tokens;
  return sum;
}

// Drops slots from the oldest until the sum is below the budget, and answers with the time that
// last slot leaves. With a budget of 100 and slots of 50, 30 and 40, the sum is 120; without the
// first it is 70, so the wait is for the first slot alone.
TokenBudget::Clock::duration TokenBudget::UntilBelow(std::uint64_t budget, Clock::time_point now) {
  std::uint64_t sum = Spent(now);
  for (const auto& [slot, tokens] : slots_) {
    if (sum < budget) break;
    sum -= tokens;
    if (sum < budget) {
      // The slot stops counting once `now - kWindow` has passed its end.
      const Clock::time_point leaves(std::chrono::duration_cast<Clock::duration>(kSlot * (slot + 1) + kWindow));
      return std::max(Clock::duration::zero(), leaves - now);
    }
  }
  return Clock::duration::zero();
}

// Gives back the place held so far before taking over the other's; assigning an empty ticket is
// thus how a place is released early. Only limits_ is cleared in `other`, as a ticket without it
// does nothing.
ChatLimits::Ticket& ChatLimits::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    limits_ = other.limits_;
    entry_ = other.entry_;
    other.limits_ = nullptr;
  }
  return *this;
}

void ChatLimits::Ticket::Spend(std::uint64_t tokens, Clock::time_point now) {
  // settings_ is const, so it can be read before locking. The entry pointer stays valid because
  // list nodes do not move and Find evicts no client with an open exchange.
  if (limits_ == nullptr || entry_ == nullptr || limits_->settings_.client_tokens_per_day == 0) return;
  std::lock_guard lock(limits_->mu_);
  entry_->spent.Add(tokens, now);
}

void ChatLimits::Ticket::Release() {
  if (limits_ != nullptr) limits_->Release(entry_);
  limits_ = nullptr;
}

ChatMemory::Reservation& ChatMemory::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    memory_ = other.memory_;
    bytes_ = other.bytes_;
    other.memory_ = nullptr;
  }
  return *this;
}

void ChatMemory::Reservation::Release() {
  if (memory_ != nullptr) memory_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
  memory_ = nullptr;
}

// Takes the bytes with a compare-and-swap loop, so that two bodies arriving together cannot both
// fit into the same remaining room. A failed exchange reloads `held`, and the bound is tested
// again.
ChatMemory::Reservation ChatMemory::Reserve(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Compares by subtraction because held + bytes could overflow; testing bytes > max_ first
    // keeps max_ - bytes from wrapping. With a bound of 100 and 70 held, 40 more are refused, as
    // 70 > 60.
    if (bytes > max_ || held > max_ - bytes) return {};
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return Reservation(this, bytes);
}

// ChatMemory takes its bound literally, so the setting 0, meaning no limit, becomes the largest
// size.
ChatLimits::ChatLimits(ChatLimitSettings settings, metrics::Metrics* metrics)
    : settings_(settings),
      metrics_(metrics),
      memory_(settings.max_chat_memory != 0 ? settings.max_chat_memory : std::numeric_limits<std::size_t>::max()) {}

std::size_t ChatLimits::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::size_t ChatLimits::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

ChatLimits::Client* ChatLimits::Find(std::string_view key, Clock::time_point now) {
  if (auto it = index_.find(key); it != index_.end()) {
    // Moves the node without copying it, so the iterators in index_ and the entry pointers in
    // tickets stay valid.
    clients_.splice(clients_.begin(), clients_, it->second);
    return &*it->second;
  }
  if (clients_.size() >= std::max<std::size_t>(1, settings_.max_clients)) {
    // The least recently seen client without an open exchange goes; its
    // bucket is then most likely full again, so forgetting it loses nothing.
    // A client with tokens counted in its budget is kept, or forgetting it
    // would hand it a fresh day.
    const bool budget = settings_.client_tokens_per_day != 0;
    auto victim = std::find_if(clients_.rbegin(), clients_.rend(),
                               [&](Client& c) { return c.open == 0 && (!budget || c.spent.Empty(now)); });
    if (victim == clients_.rend()) return nullptr;
    // A reverse iterator's base() is the element after the one it names, so the next one's base()
    // is the victim itself.
    auto erase = std::next(victim).base();
    // The index goes first: its key is a view into the entry's string, which the list erase
    // destroys.
    index_.erase(erase->key);
    clients_.erase(erase);
  }
  clients_.push_front(
      Client{std::string(key), 0, TokenBucket(static_cast<double>(settings_.client_rate), now), TokenBudget()});
  // Keyed by the string inside the new node, not by `key`, whose text belongs to the caller and
  // may be gone after the call.
  index_.emplace(clients_.front().key, clients_.begin());
  return &clients_.front();
}

bool ChatLimits::ShouldLog(std::string_view client, Clock::time_point now) {
  const std::string key(client);
  if (auto it = logged_.find(key); it != logged_.end()) {
    // A suppressed refusal leaves the stored time alone, so a client refused without pause is
    // still logged once a minute.
    if (now - it->second < kLogEvery) return false;
    it->second = now;
    return true;
  }
  if (logged_.size() >= std::max<std::size_t>(1, settings_.max_clients)) {
    // Entries a minute old could be logged again anyway, so dropping them changes no answer. The
    // sweep runs only when the table is full.
    std::erase_if(logged_, [now](const auto& entry) { return now - entry.second >= kLogEvery; });
  }
  if (logged_.size() >= std::max<std::size_t>(1, settings_.max_clients)) {
    // More addresses refused this minute than the table holds: one record
    // a minute for all of them.
    if (logged_overflow_ != Clock::time_point{} && now - logged_overflow_ < kLogEvery) return false;
    logged_overflow_ = now;
    return true;
  }
  logged_.emplace(key, now);
  return true;
}

// The caller must hold mu_, since ShouldLog changes the log table. Every refusal reaches the
// metrics, also those that are not logged.
ChatLimits::Admission ChatLimits::Refuse(Refusal why, std::string_view address, int retry_after,
                                         Clock::time_point now) {
  if (metrics_) metrics_->ChatRefused(why);
  if (const std::string client = ClientKey(address); ShouldLog(client, now)) {
    log::T("server/chat")
        .Wrnf("Refused chats from %s: %s limit reached (logged once a minute per address)", client, RefusalName(why));
  }
  Admission refused;
  refused.refused.status = why == Refusal::kBusy ? 503 : 429;
  refused.refused.body = why == Refusal::kBusy ? kBusyJSON : why == Refusal::kClientTokens ? kBudgetJSON : kTooManyJSON;
  refused.refused.retry_after_seconds = retry_after;
  return refused;
}

// The first limit reached decides the answer. Neither the open count nor the bucket is changed
// here; Admit does that after all have passed.
std::optional<ChatLimits::Admission> ChatLimits::CheckClient(Client& entry, std::string_view address,
                                                             Clock::time_point now) {
  if (settings_.client_exchanges != 0 && entry.open >= settings_.client_exchanges) {
    return Refuse(Refusal::kClientExchanges, address, kRetryAfterOpenSeconds, now);
  }
  // The bucket's token is taken only once every limit has passed.
  if (settings_.client_rate != 0) {
    if (const Clock::duration wait = entry.bucket.UntilNext(now); wait > Clock::duration::zero()) {
      return Refuse(Refusal::kClientRate, address, RetrySeconds(wait), now);
    }
  }
  // An exchange's tokens are added when it ends, so those of exchanges still open are not in this
  // sum.
  if (const std::uint64_t budget = settings_.client_tokens_per_day; budget != 0 && entry.spent.Spent(now) >= budget) {
    return Refuse(Refusal::kClientTokens, address, RetrySeconds(entry.spent.UntilBelow(budget, now)), now);
  }
  return std::nullopt;
}

ChatLimits::Admission ChatLimits::Admit(std::string_view address, Clock::time_point now, Counted counted) {
  std::lock_guard lock(mu_);
  if (settings_.max_exchanges != 0 && open_ >= settings_.max_exchanges) {
    return Refuse(Refusal::kBusy, address, kRetryAfterOpenSeconds, now);
  }
  Client* entry = nullptr;
  // The key only then: no parse for a service without client limits.
  if (KeepsClients() && counted == Counted::kProcessAndClient) {
    const std::string client = ClientKey(address);
    entry = Find(client, now);
    // Every entry holds an open exchange: that many are open, so the
    // process is busy whatever its own limit says.
    if (entry == nullptr) return Refuse(Refusal::kBusy, address, kRetryAfterOpenSeconds, now);
    if (std::optional<Admission> refused = CheckClient(*entry, address, now)) return std::move(*refused);
    // CheckClient has just found a token for the same `now` under the same lock, so the result
    // needs no check.
    if (settings_.client_rate != 0) entry->bucket.Take(now);
    ++entry->open;
  }
  ++open_;
  Admission admitted;
  admitted.admitted = true;
  // `entry` is null when no client limit is set or only the process is counted; Release then
  // lowers just open_.
  admitted.ticket = Ticket(this, entry);
  return admitted;
}

ChatLimits::Admission ChatLimits::Refused(Refusal why, std::string_view address, int retry_after_seconds,
                                          Clock::time_point now) {
  // Refuse does not lock, and Admit calls it with mu_ held; this is the way in for callers without
  // the lock.
  std::lock_guard lock(mu_);
  return Refuse(why, address, retry_after_seconds, now);
}

void ChatLimits::Spend(std::string_view key, std::uint64_t tokens, Clock::time_point now) {
  if (settings_.client_tokens_per_day == 0 || tokens == 0) return;
  std::lock_guard lock(mu_);
  // No ticket keeps this client's entry in the table, so it is looked up by key and made anew if
  // it was evicted. When the table has no room, the tokens are not counted.
  if (Client* entry = Find(key, now)) entry->spent.Add(tokens, now);
}

ChatLimits::Admission ChatLimits::AdmitBody(std::string_view address, std::size_t bytes, Clock::time_point now) {
  ChatMemory::Reservation reservation = memory_.Reserve(bytes);
  if (!reservation) {
    // Only a refusal needs the lock; an admitted body touches nothing but the atomic count.
    std::lock_guard lock(mu_);
    return Refuse(Refusal::kBusy, address, kRetryAfterOpenSeconds, now);
  }
  Admission admitted;
  admitted.admitted = true;
  admitted.memory = std::move(reservation);
  return admitted;
}

void ChatLimits::Release(Client* entry) {
  std::lock_guard lock(mu_);
  --open_;
  if (entry != nullptr) --entry->open;
}

}  // namespace brinmoor::exchange
