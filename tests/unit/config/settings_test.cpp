// The settings read from the environment: defaults, values and refusals.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/settings.h"

namespace brinmoor::config {
namespace {

// Reads settings from a map in place of the process environment, so the tests neither depend on
// the real variables nor change them. A missing name yields nullptr, as getenv does, and an empty
// value yields a pointer to an empty string, which keeps "unset" and "empty" apart for the reader.
Result<Settings> ReadFrom(const std::map<std::string, std::string>& env) {
  // The returned pointers point into the map's strings, so they hold while env lives, which covers
  // the whole call to ReadSettings.
  return ReadSettings([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ReadSettings, DefaultsWhenUnsetOrEmpty) {
  // Two environments must give the same defaults: one with nothing set, and one where three
  // variables are set but empty.
  for (const auto& env : {std::map<std::string, std::string>{},
                          {{"BRINMOOR_HEADER_TIMEOUT_SECONDS", ""},
                           {"BRINMOOR_BODY_TIMEOUT_SECONDS", ""},
                           {"BRINMOOR_MAX_REPLY_BYTES", ""}}}) {
    Result<Settings> s = ReadFrom(env);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->HeaderTimeout, std::chrono::seconds(60));
    EXPECT_EQ(s->BodyTimeout, std::chrono::seconds(60));
    // 4 << 20 is 4194304 bytes, or 4 MiB; the chat defaults below are written the same way.
    EXPECT_EQ(s->MaxReplyBytes, 4u << 20);
    EXPECT_EQ(s->AdminListen, "");
    // This zero comes from leaving the variable unset: the text "0" is among the refused values of
    // BRINMOOR_MAX_EXCHANGES further down.
    EXPECT_EQ(s->MaxExchanges, 0u);
    EXPECT_EQ(s->ClientExchanges, 0u);
    EXPECT_EQ(s->ClientRate, 0u);
    EXPECT_EQ(s->MaxChatBytes, 2u << 20);
    EXPECT_EQ(s->MaxChatMemory, 256u << 20);
    EXPECT_EQ(s->ShutdownGrace, std::chrono::seconds(25));
    EXPECT_EQ(s->HeartbeatInterval, std::chrono::seconds(15));
    EXPECT_FALSE(s->CancelOnDisconnect);
  }
}

TEST(ReadSettings, TakesTheAdminAddressAndTheChatLimits) {
  Result<Settings> s = ReadFrom({{"BRINMOOR_ADMIN_LISTEN", "127.0.0.1:7121"},
                                 {"BRINMOOR_MAX_EXCHANGES", "9000"},
                                 {"BRINMOOR_CLIENT_EXCHANGES", "4"},
                                 {"BRINMOOR_CLIENT_RATE", "30"},
                                 {"BRINMOOR_MAX_CHAT_BYTES", "1073741824"}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->AdminListen, "127.0.0.1:7121");
  EXPECT_EQ(s->MaxExchanges, 9000u);
  EXPECT_EQ(s->ClientExchanges, 4u);
  EXPECT_EQ(s->ClientRate, 30u);
  // 1073741824 is 1 << 30 and the largest size accepted; one byte more is in the table of refusals
  // below.
  EXPECT_EQ(s->MaxChatBytes, 1u << 30);
}

TEST(ReadSettings, ChatMemoryIsAWholeNumberOfBytesUpToATebibyte) {
  const struct {
    const char* value;
    // Zero can mark a refusal because "0" is itself refused, so no accepted row needs it as its
    // result.
    std::size_t want;  // 0: refused
  } cases[] = {
      {"1", 1},      {"4096", 4096}, {"1099511627776", std::size_t{1} << 40}, {"0", 0}, {"1099511627777", 0},
      {"256MiB", 0}, {"-1", 0},
  };
  // The upper bound is inclusive: 1099511627776 is 1 << 40 and passes, and the next number fails.
  // Units and signs are refused rather than cut off, so "256MiB" does not turn into 256.
  for (const auto& c : cases) {
    Result<Settings> s = ReadFrom({{"BRINMOOR_MAX_CHAT_MEMORY", c.value}});
    if (c.want == 0) {
      ASSERT_FALSE(s.ok()) << c.value;
      // The whole message is compared, so the variable's name, the quoted value and both bounds
      // are part of what a caller may rely on.
      EXPECT_EQ(s.error().message(), std::string("BRINMOOR_MAX_CHAT_MEMORY: \"") + c.value +
                                         "\" is not a whole number of bytes from 1 to 1099511627776");
    } else {
      ASSERT_TRUE(s.ok()) << c.value << ": " << s.error().message();
      EXPECT_EQ(s->MaxChatMemory, c.want);
    }
  }
}

TEST(ReadSettings, LifecycleSettings) {
  Result<Settings> s = ReadFrom({{"BRINMOOR_SHUTDOWN_GRACE_SECONDS", "3"},
                                 {"BRINMOOR_HEARTBEAT_SECONDS", "1"},
                                 {"BRINMOOR_CANCEL_ON_DISCONNECT", "1"}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ShutdownGrace, std::chrono::seconds(3));
  EXPECT_EQ(s->HeartbeatInterval, std::chrono::seconds(1));
  EXPECT_TRUE(s->CancelOnDisconnect);
  // An explicit "0" is a valid way to say off, equal to the default; words such as "yes" and
  // "true" are refused below.
  Result<Settings> off = ReadFrom({{"BRINMOOR_CANCEL_ON_DISCONNECT", "0"}});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->CancelOnDisconnect);
}

TEST(ReadSettings, PageLanguage) {
  // A null value stands for an unset variable; unset and empty both fall back to "zh".
  const std::pair<const char*, const char*> cases[] = {{nullptr, "zh"}, {"", "zh"}, {"zh", "zh"}, {"en", "en"}};
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string> env;
    // The null row must add no entry, since a std::string cannot be assigned from a null pointer.
    if (value != nullptr) env["BRINMOOR_PAGE_LANGUAGE"] = value;
    Result<Settings> s = ReadFrom(env);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->PageLanguage, want) << (value ? value : "unset");
  }
}

TEST(ReadSettings, TakesWholeNumbers) {
  // Two of these values lie on a limit: 86400 seconds is the longest body timeout, as 86401 is
  // refused, and 1 is the smallest reply size, as 0 is refused.
  Result<Settings> s = ReadFrom({{"BRINMOOR_HEADER_TIMEOUT_SECONDS", "5"},
                                 {"BRINMOOR_BODY_TIMEOUT_SECONDS", "86400"},
                                 {"BRINMOOR_MAX_REPLY_BYTES", "1"}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->HeaderTimeout, std::chrono::seconds(5));
  EXPECT_EQ(s->BodyTimeout, std::chrono::seconds(86400));
  EXPECT_EQ(s->MaxReplyBytes, 1u);
}

// A value must be a complete number within range. The leading space in " 5", the unit in "1s" and
// the fraction in "2.5" each spoil it, and a number too big for 64 bits is refused instead of
// wrapping round to a small one. Page languages are matched by exact case.
TEST(ReadSettings, RefusesAnythingElseNamingTheVariable) {
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"BRINMOOR_HEADER_TIMEOUT_SECONDS", "0"},
      {"BRINMOOR_HEADER_TIMEOUT_SECONDS", "-1"},
      {"BRINMOOR_HEADER_TIMEOUT_SECONDS", "1s"},
      {"BRINMOOR_BODY_TIMEOUT_SECONDS", " 5"},
      {"BRINMOOR_BODY_TIMEOUT_SECONDS", "86401"},
      {"BRINMOOR_BODY_TIMEOUT_SECONDS", "2.5"},
      {"BRINMOOR_MAX_REPLY_BYTES", "0"},
      {"BRINMOOR_MAX_REPLY_BYTES", "4MiB"},
      {"BRINMOOR_MAX_REPLY_BYTES", "99999999999999999999999"},
      {"BRINMOOR_MAX_EXCHANGES", "0"},
      {"BRINMOOR_CLIENT_EXCHANGES", "-3"},
      {"BRINMOOR_CLIENT_RATE", "10/min"},
      {"BRINMOOR_MAX_CHAT_BYTES", "1073741825"},
      {"BRINMOOR_SHUTDOWN_GRACE_SECONDS", "0"},
      {"BRINMOOR_HEARTBEAT_SECONDS", "15s"},
      {"BRINMOOR_CANCEL_ON_DISCONNECT", "yes"},
      {"BRINMOOR_CANCEL_ON_DISCONNECT", "true"},
      {"BRINMOOR_PAGE_LANGUAGE", "fr"},
      {"BRINMOOR_PAGE_LANGUAGE", "EN"},
  };
  for (const auto& c : cases) {
    // One variable is set at a time, so the failure can only be about that one and the search for
    // its name below is meaningful.
    Result<Settings> s = ReadFrom({{c.name, c.value}});
    ASSERT_FALSE(s.ok()) << c.name << "=" << c.value;
    EXPECT_NE(s.error().message().find(c.name), std::string::npos) << s.error().message();
  }
}

// Format and colour are read independently: choosing "json" leaves LogColors at its default of
// true.
TEST(ReadSettings, LogFormAndColours) {
  const struct {
    std::map<std::string, std::string> env;
    bool json;
    bool colors;
  } cases[] = {
      {{}, false, true},
      {{{"BRINMOOR_LOG_FORMAT", ""}, {"BRINMOOR_LOG_COLOR", ""}}, false, true},
      {{{"BRINMOOR_LOG_FORMAT", "text"}, {"BRINMOOR_LOG_COLOR", "always"}}, false, true},
      {{{"BRINMOOR_LOG_FORMAT", "json"}}, true, true},
      {{{"BRINMOOR_LOG_COLOR", "never"}}, false, false},
  };
  for (const auto& c : cases) {
    Result<Settings> s = ReadFrom(c.env);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->LogJson, c.json);
    EXPECT_EQ(s->LogColors, c.colors);
  }
  // Spellings are exact, so "JSON" is refused although "json" is accepted. std::pair turns the
  // literals into const char*, which gives the four elements one common type despite their
  // different lengths.
  for (const auto& [name, value] :
       {std::pair{"BRINMOOR_LOG_FORMAT", "JSON"}, std::pair{"BRINMOOR_LOG_FORMAT", "logfmt"},
        std::pair{"BRINMOOR_LOG_COLOR", "no"}, std::pair{"BRINMOOR_LOG_COLOR", "auto"}}) {
    Result<Settings> s = ReadFrom({{name, value}});
    ASSERT_FALSE(s.ok()) << name << "=" << value;
    EXPECT_NE(s.error().message().find(name), std::string::npos) << s.error().message();
  }
}

}  // namespace
}  // namespace brinmoor::config

namespace brinmoor::config {
namespace {

// Zero is a valid choice for both settings here, unlike for the timeouts. Both ranges include
// their ends, 0 to 10 retries and 0 to 3600 seconds, and the refused rows start just outside them.
TEST(ReadSettings, ModelRetriesAndTheirBudget) {
  const struct {
    std::map<std::string, std::string> env;
    int retries;
    int budget;
  } cases[] = {
      {{}, 2, 10},
      {{{"BRINMOOR_MODEL_RETRIES", ""}, {"BRINMOOR_MODEL_RETRY_BUDGET_SECONDS", ""}}, 2, 10},
      {{{"BRINMOOR_MODEL_RETRIES", "0"}, {"BRINMOOR_MODEL_RETRY_BUDGET_SECONDS", "0"}}, 0, 0},
      {{{"BRINMOOR_MODEL_RETRIES", "10"}, {"BRINMOOR_MODEL_RETRY_BUDGET_SECONDS", "3600"}}, 10, 3600},
  };
  for (const auto& c : cases) {
    Result<Settings> s = ReadFrom(c.env);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->ModelRetries, c.retries);
    EXPECT_EQ(s->ModelRetryBudget, std::chrono::seconds(c.budget));
  }
  const std::pair<std::string, std::string> refused[] = {{"BRINMOOR_MODEL_RETRIES", "11"},
                                                         {"BRINMOOR_MODEL_RETRIES", "-1"},
                                                         {"BRINMOOR_MODEL_RETRY_BUDGET_SECONDS", "3601"},
                                                         {"BRINMOOR_MODEL_RETRY_BUDGET_SECONDS", "1.5"}};
  for (const auto& [name, value] : refused) {
    Result<Settings> s = ReadFrom({{name, value}});
    ASSERT_FALSE(s.ok()) << name << "=" << value;
    // rfind with position 0 can match only at the very start, so this is a prefix test: for "11"
    // the message must begin with BRINMOOR_MODEL_RETRIES: "11" is not a whole number. What
    // follows, such as the bounds, is left open.
    EXPECT_EQ(s.error().message().rfind(name + ": \"" + value + "\" is not a whole number", 0), 0u)
        << s.error().message();
  }
}

TEST(ReadSettings, SharedLimitsAndTheTokenBudget) {
  // With no variable set there is no store address at all, which is why LimitsRedis is tested for
  // presence instead of being compared with a value.
  Result<Settings> none = ReadFrom({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->LimitsRedis);
  EXPECT_EQ(none->LimitsPrefix, "brinmoor:");
  EXPECT_FALSE(none->LimitsFailClosed);
  // The deadline is counted in milliseconds and the lease in seconds; the variable names carry the
  // unit, and mixing them up would be wrong by a factor of a thousand.
  EXPECT_EQ(none->LimitsDeadline, std::chrono::milliseconds(50));
  EXPECT_EQ(none->LimitsLease, std::chrono::seconds(30));
  EXPECT_EQ(none->ClientTokensPerDay, 0u);

  Result<Settings> s = ReadFrom({{"BRINMOOR_LIMITS_REDIS", "redis://:pw@10.0.0.5:6380/1"},
                                 {"BRINMOOR_LIMITS_PREFIX", "chat:"},
                                 {"BRINMOOR_LIMITS_ON_STORE_FAILURE", "closed"},
                                 {"BRINMOOR_LIMITS_DEADLINE_MS", "20"},
                                 {"BRINMOOR_LIMITS_LEASE_SECONDS", "10"},
                                 {"BRINMOOR_CLIENT_TOKENS_PER_DAY", "200000"}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  // This must stop the test when the address is absent, because the next lines dereference it.
  ASSERT_TRUE(s->LimitsRedis);
  // Shown is the form for display: the password "pw" is replaced by "***" while host, port and
  // database stay readable. The password field keeps the real text for connecting.
  EXPECT_EQ(s->LimitsRedis->Shown(), "redis://:***@10.0.0.5:6380/1");
  EXPECT_EQ(s->LimitsRedis->password, "pw");
  EXPECT_EQ(s->LimitsPrefix, "chat:");
  EXPECT_TRUE(s->LimitsFailClosed);
  EXPECT_EQ(s->LimitsDeadline, std::chrono::milliseconds(20));
  EXPECT_EQ(s->LimitsLease, std::chrono::seconds(10));
  EXPECT_EQ(s->ClientTokensPerDay, 200000u);
  // "open" spells out the default, so the setting has two accepted words and "fail-open" is not
  // one of them.
  EXPECT_FALSE(ReadFrom({{"BRINMOOR_LIMITS_ON_STORE_FAILURE", "open"}})->LimitsFailClosed);

  // The first row is refused because its port is not a number, and it carries a password so that
  // the message can be searched for it.
  const struct {
    const char* name;
    const char* value;
  } refused[] = {
      {"BRINMOOR_LIMITS_REDIS", "redis://:hunter2@host:port"},
      {"BRINMOOR_LIMITS_ON_STORE_FAILURE", "fail-open"},
      {"BRINMOOR_LIMITS_DEADLINE_MS", "0"},
      {"BRINMOOR_LIMITS_DEADLINE_MS", "50ms"},
      {"BRINMOOR_LIMITS_LEASE_SECONDS", "3601"},
      {"BRINMOOR_CLIENT_TOKENS_PER_DAY", "-1"},
  };
  for (const auto& c : refused) {
    Result<Settings> bad = ReadFrom({{c.name, c.value}});
    ASSERT_FALSE(bad.ok()) << c.name << "=" << c.value;
    EXPECT_NE(bad.error().message().find(c.name), std::string::npos) << bad.error().message();
    // A refused address may hold a password, so the message names the variable but must not repeat
    // the value, unlike the messages for plain numbers.
    EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos) << bad.error().message();
  }
}

}  // namespace
}  // namespace brinmoor::config
