// The link to the store against a real redis-server: pipelined calls each
// get their own reply, scripts are called by digest, a call with no answer
// in time fails and drops the link, a stopped server fails calls at once,
// and the link comes back (scripts loaded again) with one word of its loss
// and one of its return; a wrong password never shows in what it says.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/redis_link.h"
#include "support/redis_server.h"
#include "support/require_tool.h"

namespace brinmoor::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::RedisServer;

constexpr const char* kPassword = "link-pw-5521";

class RedisLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(test_support::kRedisServer);
    redis_ = std::make_unique<RedisServer>(kPassword);
    ASSERT_TRUE(redis_->ok());
  }

  std::unique_ptr<RedisLink> MakeLink(std::string password = kPassword, Clock::duration deadline = 5s) {
    RedisAddress address{.host = "127.0.0.1", .port = std::to_string(redis_->port()), .password = password};
    auto link = std::make_unique<RedisLink>(
        io_.get_executor(),
        RedisLink::Options{.address = address, .deadline = deadline, .scripts = {"return ARGV[1] .. KEYS[1]"}},
        RedisLink::Observer{.down = [this](const Error& why) { downs_.push_back(why.message()); },
                            .up = [this] { ++ups_; }});
    link->Start();
    return link;
  }

  // Runs the loop until `done` holds (or it has nothing left to run).
  template <class Done>
  bool RunUntil(Done done) {
    while (!done()) {
      if (io_.run_one() == 0) return done();
    }
    return true;
  }

  // The outcome of `args` sent through `link` (script 0 when `script`).
  Result<Reply> Call(RedisLink& link, std::vector<std::string> args, bool script = false) {
    std::optional<Result<Reply>> outcome;
    asio::co_spawn(
        io_,
        [&link, &outcome, args, script]() -> asio::awaitable<void> {
          if (script) {
            outcome.emplace(co_await link.CallScript(0, args));
          } else {
            outcome.emplace(co_await link.Call(args));
          }
        },
        asio::detached);
    RunUntil([&] { return outcome.has_value(); });
    return outcome ? std::move(*outcome) : Result<Reply>(Error("no outcome"));
  }

  asio::io_context io_;
  std::unique_ptr<RedisServer> redis_;
  std::vector<std::string> downs_;
  int ups_ = 0;
};

TEST_F(RedisLinkTest, PipelinedCallsGetTheirOwnRepliesAndScriptsRunByDigest) {
  auto link = MakeLink();
  std::vector<std::optional<Result<Reply>>> outcomes(20);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    asio::co_spawn(
        io_,
        [&link, &outcomes, i]() -> asio::awaitable<void> {
          std::vector<std::string> args = {"ECHO", "reply " + std::to_string(i)};
          outcomes[i].emplace(co_await link->Call(std::move(args)));
        },
        asio::detached);
  }
  RunUntil([&] {
    for (const auto& o : outcomes) {
      if (!o) return false;
    }
    return true;
  });
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    ASSERT_TRUE(outcomes[i] && outcomes[i]->ok()) << i;
    EXPECT_EQ((*outcomes[i])->text, "reply " + std::to_string(i));
  }
  Result<Reply> script = Call(*link, {"1", "key", "arg-"}, true);
  ASSERT_TRUE(script.ok()) << script.error().message();
  EXPECT_EQ(script->text, "arg-key");
  Result<Reply> error = Call(*link, {"NOSUCHCOMMAND"});
  ASSERT_TRUE(error.ok());
  EXPECT_TRUE(error->IsError());
  EXPECT_TRUE(downs_.empty());
}

TEST_F(RedisLinkTest, ACallWithoutAnAnswerInTimeFailsAndTheLinkComesBack) {
  auto link = MakeLink(kPassword, 1s);
  ASSERT_TRUE(RunUntil([&] { return link->Up(); }));
  ASSERT_TRUE(Call(*link, {"PING"}).ok());
  redis_->Pause();
  Result<Reply> late = Call(*link, {"PING"});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "no answer within the deadline");
  ASSERT_TRUE(RunUntil([&] { return !downs_.empty(); }));
  EXPECT_EQ(downs_.front(), "no answer within the deadline");
  redis_->Resume();
  ASSERT_TRUE(RunUntil([&] { return ups_ == 1; }));
  EXPECT_TRUE(Call(*link, {"PING"}).ok());
  EXPECT_EQ(downs_.size(), 1u);
}

TEST_F(RedisLinkTest, AStoppedServerFailsCallsAtOnceUntilItIsBack) {
  auto link = MakeLink();
  ASSERT_TRUE(Call(*link, {"1", "k", "v"}, true).ok());
  redis_->Stop();
  ASSERT_TRUE(RunUntil([&] { return !downs_.empty(); }));
  EXPECT_EQ(downs_.front(), "the server closed the connection");
  Result<Reply> down = Call(*link, {"PING"});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message(), "not connected");
  ASSERT_TRUE(redis_->Restart());
  ASSERT_TRUE(RunUntil([&] { return ups_ == 1; }));
  // The new server has the scripts too: the link loaded them again.
  Result<Reply> script = Call(*link, {"1", "k", "v"}, true);
  ASSERT_TRUE(script.ok()) << script.error().message();
  EXPECT_EQ(script->text, "vk");
  EXPECT_EQ(downs_.size(), 1u);
}

TEST_F(RedisLinkTest, AWrongPasswordIsRefusedWithoutShowingIt) {
  auto link = MakeLink("wrong-pw-8830");
  Result<Reply> refused = Call(*link, {"PING"});
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(RunUntil([&] { return !downs_.empty(); }));
  EXPECT_TRUE(downs_.front().starts_with("AUTH: WRONGPASS")) << downs_.front();
  EXPECT_EQ(downs_.front().find("wrong-pw-8830"), std::string::npos);
  EXPECT_FALSE(link->Up());
}

}  // namespace
}  // namespace brinmoor::store
