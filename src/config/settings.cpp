/*
 * Builds the Settings from environment variables, looked up through the caller's function. It
 * starts with the defaults written in the struct and replaces a value when its variable is set and
 * not empty. Numbers pass through ReadWhole, which leaves its target alone when there is nothing
 * to read, so callers load the current value first and store the result afterwards. The first
 * mistake ends the reading with an Error that names the variable, and no partly filled Settings is
 * returned.
 */
#include "config/settings.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/format.h"

namespace brinmoor::config {

namespace {

// Stores the variable's value in `out` when it is set; false when it is not
// a whole number from `min` to `max`.
bool ReadWhole(const EnvLookup& env, const char* name, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
  const char* raw = env(name);
  // Unset and empty both count as success and leave out as it was. The default is not checked
  // against min, which is how a limit can default to 0 although ReadPositive refuses a written
  // "0".
  if (raw == nullptr || *raw == '\0') return true;
  const std::string_view text(raw);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text such as "60s"; from_chars itself takes no leading blank or
  // sign for an unsigned number and reports overflow through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
  out = value;
  return true;
}

// For settings where a written "0" is a mistake. Where 0 is the default and means no limit, the
// operator gets it by leaving the variable unset.
bool ReadPositive(const EnvLookup& env, const char* name, std::uint64_t max, std::uint64_t& out) {
  return ReadWhole(env, name, 1, max, out);
}

// BRINMOOR_LOG_FORMAT and BRINMOOR_LOG_COLOR; a misspelt value is a mistake,
// not a wish for the default.
Error ReadLogForm(const std::string& format, const std::string& color, Settings& s) {
  // The comparison is exact, so "JSON" is an error. The accepted "text" and "always" need no
  // branch of their own, since they match the defaults.
  if (format == "json") {
    s.LogJson = true;
  } else if (!format.empty() && format != "text") {
    return Errorf("BRINMOOR_LOG_FORMAT: %q is neither text nor json", format);
  }
  if (color == "never") {
    s.LogColors = false;
  } else if (!color.empty() && color != "always") {
    return Errorf("BRINMOOR_LOG_COLOR: %q is neither always nor never", color);
  }
  return {};
}

Error ReadModelRetries(const EnvLookup& env, Settings& s) {
  // More tries than this only multiply the load on a model that is already failing.
  constexpr std::uint64_t kMaxRetries = 10;
  constexpr std::uint64_t kMaxBudget = 3600;
  std::uint64_t retries = static_cast<std::uint64_t>(s.ModelRetries);
  // ReadWhole with a minimum of 0, not ReadPositive, because 0 is a valid choice here: it turns
  // retries off. The same holds for the budget below.
  if (!ReadWhole(env, "BRINMOOR_MODEL_RETRIES", 0, kMaxRetries, retries)) {
    return Errorf("BRINMOOR_MODEL_RETRIES: %q is not a whole number from 0 to %d", env("BRINMOOR_MODEL_RETRIES"),
                  kMaxRetries);
  }
  std::uint64_t budget = static_cast<std::uint64_t>(s.ModelRetryBudget.count());
  if (!ReadWhole(env, "BRINMOOR_MODEL_RETRY_BUDGET_SECONDS", 0, kMaxBudget, budget)) {
    return Errorf("BRINMOOR_MODEL_RETRY_BUDGET_SECONDS: %q is not a whole number of seconds from 0 to %d",
                  env("BRINMOOR_MODEL_RETRY_BUDGET_SECONDS"), kMaxBudget);
  }
  // The cast cannot lose anything, as the value is at most kMaxRetries. Both fields are stored
  // after both variables have passed.
  s.ModelRetries = static_cast<int>(retries);
  s.ModelRetryBudget = std::chrono::seconds(budget);
  return {};
}

// The shared limits' settings, into `s`.
Error ReadSharedLimits(const EnvLookup& env, Settings& s) {
  // Turns an unset variable into an empty string, so that the tests below treat the two alike and
  // no std::string is built from null.
  const auto text = [&env](const char* name) {
    const char* v = env(name);
    return v ? std::string(v) : std::string();
  };
  // Without this variable LimitsRedis stays empty, but the other limit settings are still read and
  // checked, so a mistake in them stops the start even when no store is used.
  if (const std::string url = text("BRINMOOR_LIMITS_REDIS"); !url.empty()) {
    // The value may hold a password: errors name the fault, never the text.
    Result<store::RedisAddress> address = store::ParseRedisAddress(url);
    if (!address) return Errorf("BRINMOOR_LIMITS_REDIS: %s", address.error().message());
    s.LimitsRedis = std::move(*address);
  }
  if (std::string prefix = text("BRINMOOR_LIMITS_PREFIX"); !prefix.empty()) s.LimitsPrefix = std::move(prefix);
  if (const std::string failure = text("BRINMOOR_LIMITS_ON_STORE_FAILURE"); failure == "closed") {
    s.LimitsFailClosed = true;
  } else if (!failure.empty() && failure != "open") {
    return Errorf("BRINMOOR_LIMITS_ON_STORE_FAILURE: %q is neither open nor closed", failure);
  }
  std::uint64_t deadline = static_cast<std::uint64_t>(s.LimitsDeadline.count());
  // The default in milliseconds goes in and the checked value comes out; an unset variable
  // therefore stores 50 again.
  if (!ReadPositive(env, "BRINMOOR_LIMITS_DEADLINE_MS", 60'000, deadline)) {
    return Errorf("BRINMOOR_LIMITS_DEADLINE_MS: %q is not a whole number of milliseconds from 1 to 60000",
                  text("BRINMOOR_LIMITS_DEADLINE_MS"));
  }
  s.LimitsDeadline = std::chrono::milliseconds(deadline);
  std::uint64_t lease = static_cast<std::uint64_t>(s.LimitsLease.count());
  if (!ReadPositive(env, "BRINMOOR_LIMITS_LEASE_SECONDS", 3600, lease)) {
    return Errorf("BRINMOOR_LIMITS_LEASE_SECONDS: %q is not a whole number of seconds from 1 to 3600",
                  text("BRINMOOR_LIMITS_LEASE_SECONDS"));
  }
  s.LimitsLease = std::chrono::seconds(lease);
  // The field already has the type ReadWhole fills, so it is passed directly. A refused value
  // leaves it untouched.
  if (!ReadPositive(env, "BRINMOOR_CLIENT_TOKENS_PER_DAY", 1'000'000'000'000, s.ClientTokensPerDay)) {
    return Errorf("BRINMOOR_CLIENT_TOKENS_PER_DAY: %q is not a whole number of tokens from 1 to %d",
                  text("BRINMOOR_CLIENT_TOKENS_PER_DAY"), 1'000'000'000'000);
  }
  return Error();
}

}  // namespace

Result<Settings> ReadSettings(const EnvLookup& env) {
  Settings s;
  // A day is more than any sensible limit and keeps timer arithmetic far from overflow.
  constexpr std::uint64_t kMaxSeconds = 24 * 3600;
  struct Seconds {
    const char* name;
    // A reference into s: assigning through entry.field changes the settings themselves, even
    // though the entry is const. A new timeout needs one more line in the list below.
    std::chrono::seconds& field;
  };
  for (const Seconds& entry : {Seconds{"BRINMOOR_HEADER_TIMEOUT_SECONDS", s.HeaderTimeout},
                               Seconds{"BRINMOOR_BODY_TIMEOUT_SECONDS", s.BodyTimeout},
                               Seconds{"BRINMOOR_UPSTREAM_STALL_SECONDS", s.UpstreamStall},
                               Seconds{"BRINMOOR_SHUTDOWN_GRACE_SECONDS", s.ShutdownGrace},
                               Seconds{"BRINMOOR_HEARTBEAT_SECONDS", s.HeartbeatInterval}}) {
    std::uint64_t value = static_cast<std::uint64_t>(entry.field.count());
    if (!ReadPositive(env, entry.name, kMaxSeconds, value)) {
      // Quoting the variable again is sound because ReadWhole fails only for one that is set; for
      // an unset one the lookup would give null.
      return Errorf("%s: %q is not a whole number of seconds from 1 to %d", entry.name, env(entry.name), kMaxSeconds);
    }
    entry.field = std::chrono::seconds(value);
  }
  std::uint64_t reply = s.MaxReplyBytes;
  // The bound is the largest size_t, so the cast below never narrows the value.
  if (!ReadPositive(env, "BRINMOOR_MAX_REPLY_BYTES", SIZE_MAX, reply)) {
    return Errorf("BRINMOOR_MAX_REPLY_BYTES: %q is not a whole number of bytes above 0",
                  env("BRINMOOR_MAX_REPLY_BYTES"));
  }
  s.MaxReplyBytes = static_cast<std::size_t>(reply);
  struct Count {
    const char* name;
    std::size_t& field;
    // The largest value accepted, also printed in the error together with unit:
    // BRINMOOR_CLIENT_RATE set to "0" gives "is not a whole number of exchanges a minute from 1 to
    // 1000000000".
    std::uint64_t max;
    const char* unit;
  };
  // A gibibyte of body, a tebibyte of bodies or a billion exchanges is past
  // any sensible limit.
  for (const Count& entry : {Count{"BRINMOOR_MAX_EXCHANGES", s.MaxExchanges, 1'000'000'000, "exchanges"},
                             Count{"BRINMOOR_CLIENT_EXCHANGES", s.ClientExchanges, 1'000'000'000, "exchanges"},
                             Count{"BRINMOOR_CLIENT_RATE", s.ClientRate, 1'000'000'000, "exchanges a minute"},
                             Count{"BRINMOOR_MAX_CHAT_BYTES", s.MaxChatBytes, 1u << 30, "bytes"},
                             Count{"BRINMOOR_MAX_CHAT_MEMORY", s.MaxChatMemory, 1ull << 40, "bytes"}}) {
    std::uint64_t value = entry.field;
    if (!ReadPositive(env, entry.name, entry.max, value)) {
      return Errorf("%s: %q is not a whole number of %s from 1 to %d", entry.name, env(entry.name), entry.unit,
                    entry.max);
    }
    entry.field = static_cast<std::size_t>(value);
  }
  auto text = [&env](const char* name) {
    const char* v = env(name);
    return v ? std::string(v) : std::string();
  };
  // Plain texts are taken as written: an empty key, CA file or proxy list is no error at this
  // point.
  s.ApiKey = text("GOOGLE_AI_KEY");
  // An empty variable must not wipe out the default address, hence the test before the move.
  if (std::string base = text("GOOGLE_AI_BASE_URL"); !base.empty()) s.BaseURL = std::move(base);
  s.CAFile = text("BRINMOOR_CA_FILE");
  s.TrustedProxies = text("TRUSTED_PROXIES");
  // Any other word, "Release" included, leaves release mode off without an error, unlike the
  // switches below.
  s.ReleaseMode = text("BRINMOOR_MODE") == "release";
  s.AdminListen = text("BRINMOOR_ADMIN_LISTEN");
  s.Proxies = net::ReadProxyEnv(env);
  // A switch: anything but 0 or 1 is more likely a mistake than a wish.
  if (const std::string cancel = text("BRINMOOR_CANCEL_ON_DISCONNECT"); cancel == "1") {
    s.CancelOnDisconnect = true;
  } else if (!cancel.empty() && cancel != "0") {
    return Errorf("BRINMOOR_CANCEL_ON_DISCONNECT: %q is neither 0 nor 1", cancel);
  }
  if (std::string language = text("BRINMOOR_PAGE_LANGUAGE"); !language.empty()) {
    // Checked before the move, since the error still needs the text. The message spells out the
    // languages, so a change to kPageLanguages must be repeated here.
    if (!IsPageLanguage(language)) return Errorf("BRINMOOR_PAGE_LANGUAGE: %q is neither zh nor en", language);
    s.PageLanguage = std::move(language);
  }
  // An Error tests true when it holds a failure. These groups run last, so with several mistakes
  // in the environment the operator sees those from above first, one per start.
  if (Error err = ReadLogForm(text("BRINMOOR_LOG_FORMAT"), text("BRINMOOR_LOG_COLOR"), s)) return err;
  if (Error err = ReadModelRetries(env, s)) return err;
  if (Error err = ReadSharedLimits(env, s)) return err;
  return s;
}

}  // namespace brinmoor::config
