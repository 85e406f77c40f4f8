// The settings beyond the command line, read once from the environment by
// main and handed to the parts that use them. Each setting's default is
// written here and nowhere else: the parts take values. Start-up thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/page_language.h"
#include "net/proxy.h"
#include "store/redis_address.h"

namespace brinmoor::config {

struct Settings {
  std::chrono::seconds HeaderTimeout{60};  // BRINMOOR_HEADER_TIMEOUT_SECONDS
  std::chrono::seconds BodyTimeout{60};    // BRINMOOR_BODY_TIMEOUT_SECONDS
  // BRINMOOR_MAX_REPLY_BYTES: the most reply text one exchange keeps (and
  // audits) before it stops reading the model; far above any model's output.
  std::size_t MaxReplyBytes = 4u << 20;
  std::string ApiKey;                                                 // GOOGLE_AI_KEY
  std::string BaseURL = "https://generativelanguage.googleapis.com";  // GOOGLE_AI_BASE_URL
  std::string CAFile;                       // BRINMOOR_CA_FILE; empty: the system's trust store
  std::chrono::seconds UpstreamStall{300};  // BRINMOOR_UPSTREAM_STALL_SECONDS
  std::string TrustedProxies;               // TRUSTED_PROXIES, as written
  bool ReleaseMode = false;                 // BRINMOOR_MODE is "release"
  net::ProxyEnv Proxies;                    // https_proxy, http_proxy, all_proxy, no_proxy and their upper cases
  std::string AdminListen;                  // BRINMOOR_ADMIN_LISTEN; empty: no admin listener
  // Limits on chats; 0: none.
  std::size_t MaxExchanges = 0;         // BRINMOOR_MAX_EXCHANGES: open in the process
  std::size_t ClientExchanges = 0;      // BRINMOOR_CLIENT_EXCHANGES: open per client address
  std::size_t ClientRate = 0;           // BRINMOOR_CLIENT_RATE: new per client address per minute
  std::size_t MaxChatBytes = 2u << 20;  // BRINMOOR_MAX_CHAT_BYTES: the largest request body
  // BRINMOOR_MAX_CHAT_MEMORY: the bytes of chat bodies held at once (a body
  // costs several times its size until its exchange ends); never 0.
  std::size_t MaxChatMemory = 256u << 20;
  // The exchange's life: how long open exchanges may run on after a stop
  // signal, the silence of the model after which the event stream carries a
  // comment (so that proxies and load balancers do not end it as idle), and
  // whether an exchange whose browser has gone stops reading the model.
  std::chrono::seconds ShutdownGrace{25};      // BRINMOOR_SHUTDOWN_GRACE_SECONDS
  std::chrono::seconds HeartbeatInterval{15};  // BRINMOOR_HEARTBEAT_SECONDS
  bool CancelOnDisconnect = false;             // BRINMOOR_CANCEL_ON_DISCONNECT is "1"
  // The pages: the language of the home page, and of the chat pages of
  // agents that do not name one (one of kPageLanguages).
  std::string PageLanguage{kDefaultPageLanguage};  // BRINMOOR_PAGE_LANGUAGE

  // The form of the log's records, for a file or a log pipeline.
  bool LogJson = false;   // BRINMOOR_LOG_FORMAT is "json" (else "text")
  bool LogColors = true;  // BRINMOOR_LOG_COLOR is not "never" ("always")

  // Tries of the model before its reply begins: how often a transient
  // failure (429, 500, 502, 503, 504, a connection that fails before any
  // byte) is tried again per model, and the most time an exchange spends
  // waiting between tries; 0 for either: no retry.
  int ModelRetries = 2;                       // BRINMOOR_MODEL_RETRIES
  std::chrono::seconds ModelRetryBudget{10};  // BRINMOOR_MODEL_RETRY_BUDGET_SECONDS

  // Client limits shared by the instances that name the same Redis store
  // (BRINMOOR_LIMITS_REDIS; none: counted in the process), and the client's
  // budget of model tokens over a rolling day (0: none).
  std::optional<store::RedisAddress> LimitsRedis;  // BRINMOOR_LIMITS_REDIS
  std::string LimitsPrefix = "brinmoor:";          // BRINMOOR_LIMITS_PREFIX
  bool LimitsFailClosed = false;                   // BRINMOOR_LIMITS_ON_STORE_FAILURE: "open" or "closed"
  std::chrono::milliseconds LimitsDeadline{50};    // BRINMOOR_LIMITS_DEADLINE_MS: of each call to the store
  std::chrono::seconds LimitsLease{30};            // BRINMOOR_LIMITS_LEASE_SECONDS: an open exchange's place
  std::uint64_t ClientTokensPerDay = 0;            // BRINMOOR_CLIENT_TOKENS_PER_DAY
};

// Looks a variable up; null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The settings from `env` (std::getenv by default), defaults for unset or
// empty variables; an error naming the variable when a value is not a whole
// number above zero (or, for a switch, not "0" or "1").
Result<Settings> ReadSettings(const EnvLookup& env = [](const char* name) { return std::getenv(name); });

}  // namespace brinmoor::config
