// Addresses of the store as operators write them, and how records show them:
// never with the password.
#include <gtest/gtest.h>

#include <string>

#include "store/redis_address.h"

namespace brinmoor::store {
namespace {

TEST(RedisAddress, ReadsEveryFormAndShowsItWithoutThePassword) {
  struct Case {
    const char* url;
    RedisAddress want;
    const char* shown;
  };
  // A missing port becomes 6379, and %40 in a password is decoded to @. The brackets of an IPv6
  // host are taken off for the host field and put back when shown. Database 0 is left out of the
  // shown form, so /0 vanishes while /2 stays. Fields a case does not name keep their defaults and
  // are compared as well.
  const Case cases[] = {
      {"redis://127.0.0.1:6380", {.host = "127.0.0.1", .port = "6380"}, "redis://127.0.0.1:6380"},
      {"redis://cache.internal", {.host = "cache.internal", .port = "6379"}, "redis://cache.internal:6379"},
      {"redis://:s%40cret@10.0.0.5:6379/2",
       {.host = "10.0.0.5", .port = "6379", .password = "s@cret", .db = 2},
       "redis://:***@10.0.0.5:6379/2"},
      {"redis://brinmoor:pw@[::1]:7000/0",
       {.host = "::1", .port = "7000", .user = "brinmoor", .password = "pw"},
       "redis://brinmoor:***@[::1]:7000"},
      {"unix:///run/redis/redis.sock", {.unix_path = "/run/redis/redis.sock"}, "unix:///run/redis/redis.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<RedisAddress> got = ParseRedisAddress(c.url);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->unix_path, c.want.unix_path);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->db, c.want.db);
    EXPECT_EQ(got->Shown(), c.shown);
  }
}

TEST(RedisAddress, RefusesOtherTextWithoutRepeatingIt) {
  // Each text goes wrong in another way: a foreign scheme, a port that is no number, no host, a
  // database that is no number, a query, no scheme at all, and user information in a socket
  // address. The error must describe the trouble without quoting its input.
  for (const char* url :
       {"http://:hunter2@host:6379", "redis://:hunter2@host:port", "redis://:hunter2@:6379",
        "redis://:hunter2@host:6379/x", "redis://:hunter2@host:6379/1?db=2", "hunter2", "unix://:hunter2@host/path"}) {
    Result<RedisAddress> got = ParseRedisAddress(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace brinmoor::store
