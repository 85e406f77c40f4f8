// Client limits shared in a real Redis by two instances of the service: the
// rate, the open exchanges (and their return to zero, a killed instance's
// too), the token budget with the stand-in's exact usage, the store stopped
// and started mid-run under either failure policy, and the store's password
// kept out of every record. Each test starts its own redis-server.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/require_tool.h"
#include "support/service_fixture.h"
#include "support/wait.h"

namespace {

namespace json = boost::json;
using namespace test_support;
using namespace std::chrono_literals;

constexpr const char* kPassword = "pw-Zq81-unseen";
// The stand-in's usage: 12 prompt tokens, 3 reply tokens a chunk.
constexpr int kPromptTokens = 12;
constexpr int kTokensPerChunk = 3;

std::string Messages(const std::string& last) {
  return json::serialize(json::array{json::object{{"role", "user"}, {"content", last}}});
}

using Env = std::map<std::string, std::optional<std::string>>;

// One instance of the service: its own audit folder and log; or the
// fixture's service, by its port alone.
struct Instance {
  int port = 0;
  std::unique_ptr<Service> service = nullptr;
  std::string Log() const { return WithoutColours(service->process().Stdout()); }
};

class SharedLimits : public ServiceFixture {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(kRedisServer);
    REQUIRE_TOOL(kRedisCli);
    redis_ = std::make_unique<RedisServer>(kPassword);
    ASSERT_TRUE(redis_->ok());
    WriteAgent("tutor", "Tutor");
    ASSERT_NO_FATAL_FAILURE(StartModel());
  }

  // The environment of an instance that shares its limits in the test's
  // store; the deadline is generous, for a busy machine.
  Env SharedEnv(const Env& extra) const {
    Env env = ServiceEnv(mock_->BaseURL());
    env["TRUSTED_PROXIES"] = "127.0.0.1";
    env["BRINMOOR_LIMITS_REDIS"] = redis_->URL();
    env["BRINMOOR_LIMITS_DEADLINE_MS"] = "5000";
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  // Starts an instance with `extra` over SharedEnv; `name` keeps its audit
  // folder apart.
  Instance StartInstance(const std::string& name, const Env& extra) const {
    Instance instance;
    instance.service = std::make_unique<Service>(
        Service::Options{.args = {"-agents", agents(), "-msglog", dir_.path() + "/logs-" + name, "-level", "inf"},
                         .env = SharedEnv(extra)});
    EXPECT_TRUE(instance.service->ok()) << instance.Log();
    instance.port = instance.service->port();
    return instance;
  }

  static HttpResponse Chat(const Instance& at, const std::string& client, const std::string& last) {
    HttpRequest req;
    req.method = "POST";
    req.target = "/tutor/chat";
    req.headers = {{"Content-Type", "application/json"}, {"X-Forwarded-For", client}};
    req.body = Messages(last);
    return Fetch(at.port, req);
  }
  static int Status(const Instance& at, const std::string& client, const std::string& last = "#mock chunks=1 delay=0") {
    return Chat(at, client, last).status;
  }

  // A chat whose model sends one chunk and then nothing for minutes: open
  // once its first event is in.
  static std::unique_ptr<RawClient> HeldChat(const Instance& at, const std::string& client) {
    const std::string body = Messages("#mock chunks=2 delay=0 stall=600000");
    auto conn = std::make_unique<RawClient>(at.port);
    EXPECT_TRUE(conn->Send(
        "POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "X-Forwarded-For: " +
        client + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_TRUE(conn->ReadFor("data: {\"content\"")) << conn->received();
    return conn;
  }

  static void ExpectRefused(const HttpResponse& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
    EXPECT_TRUE(r.Has("retry-after"));
  }

  // No key of the service's lives without an expiry.
  void ExpectEveryKeyExpires() const {
    for (const std::string& key : redis_->Keys("brinmoor:")) {
      const std::string ttl = redis_->Cli({"PTTL", key});
      EXPECT_GT(std::stoll(ttl), 0) << key;
    }
  }

  std::int64_t OpenInStore(const std::string& client) const {
    return std::stoll(redis_->Cli({"ZCARD", "brinmoor:open:" + client}));
  }

  std::unique_ptr<RedisServer> redis_;
};

TEST_F(SharedLimits, TheRateIsSharedAcrossInstances) {
  const Env env = {{"BRINMOOR_CLIENT_RATE", "2"}};
  Instance a = StartInstance("a", env);
  Instance b = StartInstance("b", env);
  EXPECT_EQ(Status(a, "192.0.2.1"), 200);
  EXPECT_EQ(Status(a, "192.0.2.1"), 200);
  const HttpResponse refused = Chat(b, "192.0.2.1", "#mock chunks=1 delay=0");
  ExpectRefused(refused, 429, R"({"error":"too many requests"})");
  const int retry = std::atoi(refused.Header("retry-after").c_str());
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 30);  // two a minute
  EXPECT_EQ(Status(a, "192.0.2.1"), 429);
  // Another client has its own bucket, on either instance.
  EXPECT_EQ(Status(b, "192.0.2.2"), 200);
  EXPECT_EQ(Status(a, "192.0.2.2"), 200);
  EXPECT_EQ(mock_->Recorded().size(), 4u);
  EXPECT_NE(b.Log().find("WRN - [server/chat] Refused chats from 192.0.2.1: client_rate limit reached"),
            std::string::npos);
  ExpectEveryKeyExpires();
}

TEST_F(SharedLimits, OpenExchangesAreSharedAndComeBackToZero) {
  // A short lease: the places of a killed instance go within seconds.
  const Env env = {{"BRINMOOR_CLIENT_EXCHANGES", "2"}, {"BRINMOOR_LIMITS_LEASE_SECONDS", "3"}};
  Instance a = StartInstance("a", env);
  Instance b = StartInstance("b", env);
  auto on_a = HeldChat(a, "192.0.2.1");
  auto on_b = HeldChat(b, "192.0.2.1");
  EXPECT_EQ(OpenInStore("192.0.2.1"), 2);
  ExpectRefused(Chat(a, "192.0.2.1", "#mock chunks=1 delay=0"), 429, R"({"error":"too many requests"})");
  ExpectRefused(Chat(b, "192.0.2.1", "#mock chunks=1 delay=0"), 429, R"({"error":"too many requests"})");
  EXPECT_EQ(Status(b, "192.0.2.2"), 200);
  ExpectEveryKeyExpires();

  // The model goes: both exchanges end, and give their places back.
  mock_.reset();
  EXPECT_TRUE(WaitUntil([&] { return OpenInStore("192.0.2.1") == 0; }, 30s));
  ASSERT_NO_FATAL_FAILURE(StartModel());
  a = StartInstance("a", env);
  b = StartInstance("b", env);

  // An instance killed with its exchanges open: their places expire.
  auto held1 = HeldChat(a, "192.0.2.1");
  auto held2 = HeldChat(a, "192.0.2.1");
  EXPECT_EQ(Status(b, "192.0.2.1"), 429);
  a.service.reset();  // SIGKILL
  held1.reset();
  held2.reset();
  EXPECT_TRUE(WaitUntil([&] { return Status(b, "192.0.2.1") == 200; }, 30s)) << b.Log();
  EXPECT_TRUE(WaitUntil([&] { return OpenInStore("192.0.2.1") == 0; }, 30s));
}

TEST_F(SharedLimits, TheBudgetCountsTheExactTokensAndRefusesWithRetryAfter) {
  const Env env = {{"BRINMOOR_CLIENT_TOKENS_PER_DAY", "50"}};
  Instance a = StartInstance("a", env);
  Instance b = StartInstance("b", env);
  struct Step {
    const Instance* at;
    int chunks;
  };
  std::int64_t spent = 0;
  for (const Step& step : {Step{&a, 2}, Step{&b, 3}, Step{&a, 1}}) {
    ASSERT_EQ(Status(*step.at, "192.0.2.1", "#mock chunks=" + std::to_string(step.chunks) + " delay=0"), 200);
    spent += kPromptTokens + kTokensPerChunk * step.chunks;
    // Counted as the exchange ends, which its client may see first.
    EXPECT_TRUE(WaitUntil([&] { return redis_->HashSum("brinmoor:spent:192.0.2.1") == spent; }, 30s))
        << redis_->HashSum("brinmoor:spent:192.0.2.1") << " != " << spent;
  }
  ASSERT_EQ(spent, 54);  // past the budget of 50
  for (const Instance* at : {&a, &b}) {
    const HttpResponse refused = Chat(*at, "192.0.2.1", "#mock chunks=1 delay=0");
    ExpectRefused(refused, 429, R"({"error":"token budget exhausted"})");
    // The tokens count for a day after the quarter hour they were spent in.
    const int retry = std::atoi(refused.Header("retry-after").c_str());
    EXPECT_GT(retry, 24 * 3600 - 60);
    EXPECT_LE(retry, 24 * 3600 + 15 * 60);
  }
  EXPECT_EQ(Status(b, "192.0.2.2"), 200);
  EXPECT_EQ(mock_->Recorded().size(), 4u);
  ExpectEveryKeyExpires();
}

// Without a store the budget is counted in the process, by the same rules.
TEST_F(SharedLimits, WithoutAStoreTheBudgetIsCountedInTheProcess) {
  Instance a = StartInstance("a", {{"BRINMOOR_LIMITS_REDIS", std::nullopt}, {"BRINMOOR_CLIENT_TOKENS_PER_DAY", "30"}});
  int answered = 0;
  for (int chunks : {2, 1}) {  // 18 tokens, then 15: past 30
    ASSERT_EQ(Status(a, "192.0.2.1", "#mock chunks=" + std::to_string(chunks) + " delay=0"), 200);
    // The access record follows the exchange's end, where its tokens count.
    ++answered;
    ASSERT_TRUE(WaitUntil([&] { return Count(a.Log(), " 200 POST   /tutor/chat ") == answered; }, 30s)) << a.Log();
  }
  const HttpResponse refused = Chat(a, "192.0.2.1", "#mock chunks=1 delay=0");
  ExpectRefused(refused, 429, R"({"error":"token budget exhausted"})");
  EXPECT_GT(std::atoi(refused.Header("retry-after").c_str()), 24 * 3600 - 60);
  EXPECT_EQ(Status(a, "192.0.2.2"), 200);
  EXPECT_EQ(a.Log().find("limits store"), std::string::npos);
  EXPECT_TRUE(redis_->Keys("brinmoor:").empty());
}

std::int64_t Figure(const std::string& scrape, const std::string& series) {
  std::smatch m;
  if (!std::regex_search(scrape, m, std::regex("\n" + series + " ([0-9.e+]+)\n"))) return -1;
  return static_cast<std::int64_t>(std::stod(m[1]));
}

// The store stopped and started again: `open` counts in the process
// meanwhile, `closed` refuses; each instance logs the loss and the return
// once; counting is shared again afterwards.
TEST_F(SharedLimits, TheStoreStoppedAndStartedAgain) {
  struct Case {
    const char* policy;
    std::vector<int> statuses_while_down;  // of one client's chats on B meanwhile
    int decided_locally;                   // chats whose client limits were counted in the process
  };
  const Case cases[] = {{"open", {200, 200, 429}, 3}, {"closed", {503, 503}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    ASSERT_TRUE(redis_->Restart());  // empty
    Env env = {{"BRINMOOR_CLIENT_RATE", "2"}, {"BRINMOOR_LIMITS_ON_STORE_FAILURE", c.policy}};
    Instance a = StartInstance("a", env);
    env["BRINMOOR_ADMIN_LISTEN"] = "127.0.0.1:0";
    ASSERT_NO_FATAL_FAILURE(StartService({.env = SharedEnv(env), .args = {"-level", "inf"}}));
    const Instance b{port()};
    EXPECT_EQ(Status(a, "192.0.2.1"), 200);
    EXPECT_EQ(Status(b, "192.0.2.1"), 200);

    redis_->Stop();
    std::vector<int> statuses;
    for (std::size_t i = 0; i < c.statuses_while_down.size(); ++i) {
      const HttpResponse r = Chat(b, "192.0.2.1", "#mock chunks=1 delay=0");
      statuses.push_back(r.status);
      if (r.status == 503) ExpectRefused(r, 503, R"({"error":"service busy"})");
    }
    EXPECT_EQ(statuses, c.statuses_while_down);
    const std::string lost = "WRN - [server/limits] Lost the limits store redis://:***@127.0.0.1:";
    EXPECT_TRUE(WaitUntil([&] { return Count(a.Log(), lost) == 1; }, 30s)) << a.Log();
    const std::string scrape = Get(admin_port(), "/metrics").body;
    EXPECT_GE(Figure(scrape, "brinmoor_limits_store_failures_total"), 1) << scrape;
    EXPECT_EQ(Figure(scrape, "brinmoor_limits_local_admissions_total"), c.decided_locally) << scrape;

    ASSERT_TRUE(redis_->Restart());
    const std::string back = "INF - [server/limits] The limits store redis://:***@127.0.0.1:";
    EXPECT_TRUE(WaitUntil([&] { return Count(a.Log(), back) == 1; }, 30s)) << a.Log();
    EXPECT_TRUE(WaitUntil([&] { return Count(WithoutColours(Log()), back) == 1; }, 30s)) << Log();
    // Shared again: a client's rate spent on A is refused on B.
    EXPECT_EQ(Status(a, "192.0.2.9"), 200);
    EXPECT_EQ(Status(a, "192.0.2.9"), 200);
    EXPECT_EQ(Status(b, "192.0.2.9"), 429);
    for (const std::string& log : {a.Log(), WithoutColours(Log())}) {
      EXPECT_EQ(Count(log, lost), 1) << log;
      EXPECT_EQ(Count(log, back), 1) << log;
    }
    // The password of the store's address is in no record.
    for (const std::string& text : {a.Log(), Log(), a.service->process().Stderr(), process().Stderr()}) {
      EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    }
  }
}

// A store that holds its connections but answers nothing costs each chat
// the deadline at most: the chat is admitted and counted in the process.
TEST_F(SharedLimits, AStoreThatDoesNotAnswerCostsTheDeadline) {
  Instance a = StartInstance("a", {{"BRINMOOR_CLIENT_RATE", "1"}, {"BRINMOOR_LIMITS_DEADLINE_MS", "200"}});
  EXPECT_EQ(Status(a, "192.0.2.1"), 200);
  redis_->Pause();
  EXPECT_EQ(Status(a, "192.0.2.3"), 200);
  EXPECT_EQ(Status(a, "192.0.2.3"), 429);  // counted in the process
  // The link that waited for an answer, or the one that waited to connect.
  const std::string lost =
      "Lost the limits store redis://:***@127.0.0.1:" + std::to_string(redis_->port()) + ": no answer within the ";
  EXPECT_TRUE(WaitUntil([&] { return a.Log().find(lost) != std::string::npos; }, 30s)) << a.Log();
  redis_->Resume();
  EXPECT_TRUE(WaitUntil([&] { return a.Log().find("The limits store") != std::string::npos; }, 30s)) << a.Log();
  EXPECT_EQ(Count(a.Log(), "Lost the limits store"), 1) << a.Log();
}

// A wrong password: the store refuses the link, the instance counts in the
// process, and neither password shows; an address that cannot be read stops
// the start with an error that does not repeat it.
TEST_F(SharedLimits, ThePasswordNeverShows) {
  const std::string wrong = "pw-Wrong-77x";
  Instance a = StartInstance(
      "a", {{"BRINMOOR_CLIENT_RATE", "1"},
            {"BRINMOOR_LIMITS_REDIS", "redis://:" + wrong + "@127.0.0.1:" + std::to_string(redis_->port())}});
  EXPECT_EQ(Status(a, "192.0.2.1"), 200);
  EXPECT_EQ(Status(a, "192.0.2.1"), 429);  // counted in the process
  EXPECT_TRUE(WaitUntil(
      [&] { return a.Log().find("Lost the limits store redis://:***@127.0.0.1:") != std::string::npos; }, 30s))
      << a.Log();
  EXPECT_NE(a.Log().find("AUTH"), std::string::npos) << a.Log();
  for (const std::string& text : {a.Log(), a.service->process().Stderr()}) {
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }

  Env env = SharedEnv({});
  env["BRINMOOR_LIMITS_REDIS"] = "redis://:" + wrong + "@127.0.0.1:no-port";
  Process bad(Process::Options{.args = {BRINMOOR_BIN, "-listen", "127.0.0.1:0", "-agents", agents(), "-msglog", logs()},
                               .env = env});
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_NE(WithoutColours(bad.Stdout()).find("Invalid setting: BRINMOOR_LIMITS_REDIS: "), std::string::npos)
      << bad.Stdout();
  EXPECT_EQ(bad.Stdout().find(wrong), std::string::npos) << bad.Stdout();
  EXPECT_EQ(bad.Stderr().find(wrong), std::string::npos) << bad.Stderr();
}

}  // namespace
