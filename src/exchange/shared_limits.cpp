/*
 * Counts each client's open exchanges, chat rate and model tokens in a Redis store that several
 * instances share. Admit runs one script that checks all three limits and takes a place only if
 * all pass; Redis runs a script as a single step, so two instances cannot both take the last
 * place. The Lease it gives back keeps that place: Refresh renews it, Release gives it up and
 * Spend books the tokens used. Each io_context has its own link to the store, and when the store
 * fails, Spend counts in the process's own ChatLimits.
 */
#include "exchange/shared_limits.h"

#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/coroutine_frame.h"
#include "base/format.h"
#include "log/logger.h"
#include "store/redis_link.h"

namespace brinmoor::exchange {

namespace asio = boost::asio;

namespace {

log::Tag Log() { return log::T("server/limits"); }

// The scripts, loaded on each link as it connects; the store's own clock
// (TIME) is the one every instance agrees on.
enum Script : std::size_t { kAdmit, kRefresh, kSpend };

// KEYS: the rate bucket, the open exchanges, the tokens spent. ARGV: the
// rate a minute, the most open exchanges, the lease (ms), the token budget,
// the budget's window and slot (ms), the exchange's ID (each 0: no limit).
// Gives {0, 0} when admitted, else {limit, retry after (ms)}: 1 open
// exchanges, 2 rate, 3 tokens. Nothing changes unless admitted.
constexpr const char* kAdmitScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local rate, most, lease = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
local budget, window, slot = tonumber(ARGV[4]), tonumber(ARGV[5]), tonumber(ARGV[6])
if most > 0 then
  redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
  if redis.call('ZCARD', KEYS[2]) >= most then return {1, 5000} end
end
local tokens = rate
if rate > 0 then
  local b = redis.call('HMGET', KEYS[1], 'tokens', 'at')
  if b[1] then tokens = math.min(rate, tonumber(b[1]) + math.max(0, now - tonumber(b[2])) * rate / 60000) end
  if tokens < 1 then return {2, math.ceil((1 - tokens) * 60000 / rate)} end
end
if budget > 0 then
  local fields = redis.call('HGETALL', KEYS[3])
  local first = math.floor((now - window) / slot)
  local slots, counted, sum = {}, {}, 0
  for i = 1, #fields, 2 do
    local s, n = tonumber(fields[i]), tonumber(fields[i + 1])
    if s < first then
      redis.call('HDEL', KEYS[3], fields[i])
    else
      slots[#slots + 1] = s
      counted[s] = n
      sum = sum + n
    end
  end
  if sum >= budget then
    table.sort(slots)
    for _, s in ipairs(slots) do
      sum = sum - counted[s]
      if sum < budget then return {3, math.max(1, (s + 1) * slot + window - now)} end
    end
  end
end
if rate > 0 then
  redis.call('HSET', KEYS[1], 'tokens', tostring(tokens - 1), 'at', tostring(now))
  redis.call('PEXPIRE', KEYS[1], 61000)
end
if most > 0 then
  redis.call('ZADD', KEYS[2], now + lease, ARGV[7])
  redis.call('PEXPIRE', KEYS[2], lease)
end
return {0, 0}
)lua";

// KEYS: the open exchanges. ARGV: the lease (ms), the exchange's ID.
constexpr const char* kRefreshScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZADD', KEYS[1], now + tonumber(ARGV[1]), ARGV[2])
redis.call('PEXPIRE', KEYS[1], ARGV[1])
return 0
)lua";

// KEYS: the tokens spent. ARGV: the tokens, the budget's slot and window (ms).
constexpr const char* kSpendScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local slot, window = tonumber(ARGV[2]), tonumber(ARGV[3])
redis.call('HINCRBY', KEYS[1], tostring(math.floor(now / slot)), ARGV[1])
redis.call('PEXPIRE', KEYS[1], window + slot)
return 0
)lua";

// Parts of a millisecond are dropped; 90 s gives "90000".
std::string Millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A random 64-bit number as 16 hex digits, zero-padded. It sets this process's exchange IDs apart
// from other instances' in the shared sets.
std::string InstanceID() {
  std::random_device random;
  std::uniform_int_distribution<std::uint64_t> any;
  return Sprintf("%016x", any(random));
}

// Each io_context's link to the store, made on its thread as its first
// chat comes, and gone with the context.
class LinkService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LinkService(asio::execution_context& context) : service(context) {}
  // Tells LinkFor whose link this is, since a context has one LinkService however many
  // SharedLimits use it.
  const SharedLimits* owner = nullptr;
  // Shared with the leases, which hold it weakly: an exchange whose frame
  // goes with the context finds the link gone.
  std::shared_ptr<store::RedisLink> link;

 private:
  // Asio calls this as the context is destroyed. Dropping the link here makes the leases' weak
  // pointers expire.
  void shutdown() override { link.reset(); }
};

// A reply that says the link is stale: the server lost its scripts (a
// restart or SCRIPT FLUSH); reconnecting loads them again.
bool Stale(const store::Reply& reply) { return reply.IsError() && reply.text.starts_with("NOSCRIPT"); }

}  // namespace

// Shared by the Lease and its Refresh coroutine, so it outlives the Lease until Refresh has seen
// `released`.
struct SharedLimits::Lease::State {
  State(std::weak_ptr<store::RedisLink> l, const asio::any_io_executor& executor)
      : link(std::move(l)), timer(executor) {}
  std::weak_ptr<store::RedisLink> link;
  Timer timer;  // to the next refresh
  std::string client;
  std::string open_key;   // empty: open exchanges are not counted
  std::string spent_key;  // empty: no budget
  std::string id;
  Clock::duration lease{};
  const SharedLimits* owner = nullptr;
  bool released = false;
};

namespace {

// Keeps the exchange's place alive until it is released.
asio::awaitable<void> Refresh(std::shared_ptr<SharedLimits::Lease::State> state) {
  while (!state->released) {
    // A third of the lease leaves room for a missed refresh: with a lease of 90 s, refreshes fall
    // at 30 s and 60 s, before the place lapses at 90 s.
    state->timer.expires_after(state->lease / 3);
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const std::shared_ptr<store::RedisLink> link = state->link.lock();
    // Checked again after the wait, because Release wakes this timer; a refresh sent now would add
    // the place back after its ZREM.
    if (state->released || !link) break;
    // While the link is down the loop just goes on. The script's ZADD also adds a missing member,
    // so the first refresh after a reconnect restores a place that lapsed.
    if (link->Up()) {
      link->Send({"EVALSHA", link->Digest(kRefresh), "1", state->open_key, Millis(state->lease), state->id});
    }
  }
}

}  // namespace

SharedLimits::SharedLimits(SharedLimitSettings settings, const ChatLimitSettings& limits, metrics::Metrics* metrics)
    : settings_(std::move(settings)),
      limits_(limits),
      metrics_(metrics),
      instance_(InstanceID()),
      shown_(settings_.address.Shown()) {}

SharedLimits::Lease& SharedLimits::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The place held so far is given up first; otherwise it would stay counted and go on being
    // refreshed.
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SharedLimits::Lease::Release() {
  if (!state_) return;
  // Set before the cancel, so that Refresh finds it when it wakes.
  state_->released = true;
  state_->timer.cancel();
  const std::shared_ptr<store::RedisLink> link = state_->link.lock();
  // If the link is gone the place is not removed here, but with no more refreshes it lapses when
  // the lease runs out.
  if (link && !state_->open_key.empty()) link->Send({"ZREM", state_->open_key, state_->id});
  state_.reset();
}

void SharedLimits::Lease::Spend(std::uint64_t tokens, ChatLimits& fallback) {
  if (!state_ || state_->spent_key.empty() || tokens == 0) return;
  const std::string count = std::to_string(tokens);
  // The reply can come after the lease is released, so the client and the count are copied.
  // `fallback` is held by reference and the owner by pointer; both must outlive the reply.
  auto fall_back = [&fallback, owner = state_->owner, client = state_->client, tokens] {
    owner->StoreFailed();
    fallback.Spend(client, tokens);
  };
  const std::shared_ptr<store::RedisLink> link = state_->link.lock();
  // The tokens go to the process's own count when the link is missing or down, when Send refuses,
  // or when the reply is an error.
  const bool sent = link && link->Up() &&
                    link->Send({"EVALSHA", link->Digest(kSpend), "1", state_->spent_key, count,
                                Millis(TokenBudget::kSlot), Millis(TokenBudget::kWindow)},
                               [fall_back](const Result<store::Reply>& reply) {
                                 if (!reply.ok() || reply->IsError()) fall_back();
                               });
  if (!sent) fall_back();
}

std::shared_ptr<store::RedisLink> SharedLimits::LinkFor(const asio::any_io_executor& executor) {
  auto& service = asio::use_service<LinkService>(asio::query(executor, asio::execution::context));
  // Makes a link on the context's first use, and replaces one that belongs to another
  // SharedLimits.
  if (!service.link || service.owner != this) {
    // The scripts must stand in the order of the Script enum, whose values select them. Connecting
    // gets at least 2 s: a deadline of 250 ms gives 2 s, one of 3 s gives 3 s.
    store::RedisLink::Options options{
        .address = settings_.address,
        .deadline = settings_.deadline,
        .connect_deadline = std::max<Clock::duration>(settings_.deadline, std::chrono::seconds(2)),
        .scripts = {kAdmitScript, kRefreshScript, kSpendScript}};
    // The observer captures this, so the SharedLimits must outlive the links it makes.
    service.link = std::make_shared<store::RedisLink>(
        executor, std::move(options),
        store::RedisLink::Observer{.down = [this](const Error& why) { LinkDown(why.message()); },
                                   .up = [this] { LinkUp(); }});
    service.owner = this;
    service.link->Start();
  }
  return service.link;
}

void SharedLimits::LinkDown(const std::string& why) {
  std::lock_guard lock(health_mu_);
  // Links on different threads report here, hence the lock. Each loss is counted, but only the
  // first is logged: after two losses, the first LinkUp leaves the count at 1 and says nothing,
  // and the second brings it to 0 and logs the recovery.
  ++links_down_;
  if (lost_) return;
  lost_ = true;
  Log().Wrnf("Lost the limits store %s: %s; %s until it answers again", shown_, why,
             settings_.fail_closed ? "refusing chats (BRINMOOR_LIMITS_ON_STORE_FAILURE=closed)"
                                   : "counting the client limits in this process");
}

void SharedLimits::LinkUp() {
  std::lock_guard lock(health_mu_);
  // An up with no down before it must not wrap the count below zero.
  if (links_down_ > 0) --links_down_;
  if (links_down_ != 0 || !lost_) return;
  lost_ = false;
  Log().Inff("The limits store %s answers again; the client limits are counted there", shown_);
}

void SharedLimits::StoreFailed() const {
  if (metrics_) metrics_->LimitsStoreFailed();
}

std::vector<std::string> SharedLimits::AdmitArgs(const std::string& client, const std::string& id) const {
  // The leading "3" tells EVALSHA how many keys follow; the rest are the arguments in the order
  // kAdmitScript reads them. The window comes before the slot here, whereas kSpendScript takes the
  // slot first.
  return {"3",
          settings_.prefix + "rate:" + client,
          settings_.prefix + "open:" + client,
          settings_.prefix + "spent:" + client,
          std::to_string(limits_.client_rate),
          std::to_string(limits_.client_exchanges),
          Millis(settings_.lease),
          std::to_string(limits_.client_tokens_per_day),
          Millis(TokenBudget::kWindow),
          Millis(TokenBudget::kSlot),
          id};
}

BRINMOOR_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<SharedLimits::Verdict> SharedLimits::Admit(std::string_view address,
                                                           const asio::any_io_executor& executor) {
  // The link belongs to the executor's context, so Admit must be given the executor the exchange
  // runs on.
  const std::shared_ptr<store::RedisLink> link = LinkFor(executor);
  const std::string client = ClientKey(address);
  auto state = std::make_shared<Lease::State>(link, executor);
  state->client = client;
  state->owner = this;
  state->lease = settings_.lease;
  // The counter only has to give distinct numbers, so relaxed order is enough.
  state->id = instance_ + ":" + std::to_string(next_id_.fetch_add(1, std::memory_order_relaxed));
  // An empty key switches its limit off for this lease: no Refresh and no ZREM without open_key,
  // no Spend without spent_key. Both must match the keys AdmitArgs builds.
  if (limits_.client_exchanges != 0) state->open_key = settings_.prefix + "open:" + client;
  if (limits_.client_tokens_per_day != 0) state->spent_key = settings_.prefix + "spent:" + client;

  Verdict verdict;
  std::vector<std::string> args = AdmitArgs(client, state->id);
  // In the script the rate bucket refills with time: at 10 chats a minute, 6 s add 6000 * 10 /
  // 60000 = 1 token, enough for one chat. A refused chat costs no token.
  Result<store::Reply> reply = co_await link->CallScript(kAdmit, std::move(args));
  // The reply's shape is checked in full before its items are read.
  const bool answered = reply.ok() && reply->kind == store::Reply::Kind::kArray && reply->items.size() == 2 &&
                        reply->items[0].kind == store::Reply::Kind::kInteger &&
                        reply->items[1].kind == store::Reply::Kind::kInteger;
  if (!answered) {
    // Resetting the link makes it connect again, which loads the scripts for later chats; this
    // chat is not retried.
    if (reply.ok() && Stale(*reply)) link->Reset(Error("the store has lost its scripts"));
    StoreFailed();
    // The verdict goes back as it was built, neither admitted nor refused by the store. Had the
    // store taken a place before its answer was lost, nothing refreshes it and it lapses with the
    // lease.
    co_return verdict;
  }
  const std::int64_t code = reply->items[0].integer;
  if (code == 0) {
    verdict.kind = Verdict::Kind::kAdmitted;
    // Refresh takes its own copy of the pointer, so this has to come before the move into the
    // lease.
    if (!state->open_key.empty()) asio::co_spawn(executor, Refresh(state), asio::detached);
    verdict.lease = Lease(std::move(state));
    co_return verdict;
  }
  verdict.kind = Verdict::Kind::kRefused;
  verdict.why = code == 1 ? Refusal::kClientExchanges : code == 2 ? Refusal::kClientRate : Refusal::kClientTokens;
  // The script gives milliseconds: at 6 chats a minute with half a token left, (1 - 0.5) * 60000 /
  // 6 = 5000.
  verdict.retry_after_seconds = RetrySeconds(std::chrono::milliseconds(reply->items[1].integer));
  co_return verdict;
}
BRINMOOR_COROUTINE_FRAME_WARNING_ON

}  // namespace brinmoor::exchange
