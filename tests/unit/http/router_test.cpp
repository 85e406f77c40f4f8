/*
 * Checks the router's matching: the route value and captured parameters for a method and path, the
 * trailing-slash form it proposes, and the methods a path allows. A shared fixture registers one
 * route table and passes the enum constants as route values, so a lookup can be compared with a
 * name. Two tests build small routers of their own for backtracking and refused patterns. Add
 * returns something truthy when it refuses a pattern, so successful registrations are asserted
 * false.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace {

using brinmoor::http::Router;

// The service's routes, in its order of registration.
enum Route : size_t { kAssetsGet, kAssetsHead, kHome, kAgentPage, kAvatar, kChat };

class ServiceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest skips the test body when SetUp fails fatally, so no lookup runs against a
    // half-filled table.
    ASSERT_FALSE(router.Add("GET", "/assets/*filepath", kAssetsGet));
    ASSERT_FALSE(router.Add("HEAD", "/assets/*filepath", kAssetsHead));
    ASSERT_FALSE(router.Add("GET", "/", kHome));
    ASSERT_FALSE(router.Add("GET", "/:agentID", kAgentPage));
    ASSERT_FALSE(router.Add("GET", "/:agentID/avatar.webp", kAvatar));
    ASSERT_FALSE(router.Add("POST", "/:agentID/chat", kChat));
  }
  Router router;
};

struct MatchCase {
  const char* method;
  const char* path;
  // Signed, so that -1 fits beside the size_t enum constants; those convert inside the braces
  // because they are constant expressions.
  int route;          // -1: no route
  const char* param;  // "name=value" or ""
};

TEST_F(ServiceRoutes, MatchesFixedBeforeParameterAndFallsBack) {
  const MatchCase cases[] = {
      {"GET", "/", kHome, ""},
      {"GET", "/tutor", kAgentPage, "agentID=tutor"},
      {"GET", "/tutor/avatar.webp", kAvatar, "agentID=tutor"},
      {"POST", "/tutor/chat", kChat, "agentID=tutor"},
      {"GET", "/assets/", kAssetsGet, "filepath=/"},
      {"GET", "/assets/logo.png", kAssetsGet, "filepath=/logo.png"},
      {"HEAD", "/assets/logo.png", kAssetsHead, "filepath=/logo.png"},
      {"GET", "/assets/logo.png/", kAssetsGet, "filepath=/logo.png/"},
      {"GET", "/assets/../x", kAssetsGet, "filepath=/../x"},
      {"GET", "/assets/avatar.webp", kAssetsGet, "filepath=/avatar.webp"},  // fixed wins over the avatar route
      {"GET", "/assets", kAgentPage, "agentID=assets"},                     // partial fixed match falls back
      {"POST", "/assets/chat", kChat, "agentID=assets"},
      {"GET", "/assetsx", kAgentPage, "agentID=assetsx"},
      {"GET", "/Assets/logo.png", -1, ""},  // case-sensitive: no route of that shape
      {"GET", "/a b", kAgentPage, "agentID=a b"},
      {"GET", "/favicon.ico", kAgentPage, "agentID=favicon.ico"},
      {"GET", "/tutor/chat", -1, ""},  // routed for POST only
      {"POST", "/tutor", -1, ""},
      {"HEAD", "/", -1, ""},
      {"GET", "/tutor/", -1, ""},
      {"GET", "//", -1, ""},
      {"GET", "/a/b/c", -1, ""},
      {"PUT", "/tutor", -1, ""},
      {"GET", "", -1, ""},
      {"GET", "*", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = router.Find(c.method, c.path);
    if (c.route < 0) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->value, static_cast<size_t>(c.route));
    std::string params;
    // Joins the captures in order with commas; no captures give "", which is what the rows for
    // fixed paths expect.
    for (const auto& [k, v] : m->params) params += (params.empty() ? "" : ",") + k + "=" + v;
    EXPECT_EQ(params, c.param);
  }
}

TEST_F(ServiceRoutes, SuggestsTheTrailingSlashForm) {
  struct Case {
    const char* method;
    const char* path;
    const char* to;  // nullptr: no redirect
  } cases[] = {
      {"GET", "/tutor/", "/tutor"},
      {"POST", "/tutor/chat/", "/tutor/chat"},
      {"GET", "/tutor/avatar.webp/", "/tutor/avatar.webp"},
      {"HEAD", "/assets", "/assets/"},
      {"GET", "/", nullptr},         // never redirected
      {"GET", "/tutor", nullptr},    // has a route
      {"POST", "/tutor/", nullptr},  // no POST route either way
      {"GET", "/tutor//", nullptr},
      {"GET", "/a/b/c/", nullptr},
      {"DELETE", "/tutor/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto to = router.TrailingSlashRedirect(c.method, c.path);
    if (c.to == nullptr) {
      // The streamed *to is evaluated only when the expectation fails, which is when the optional
      // holds a value.
      EXPECT_FALSE(to.has_value()) << *to;
    } else {
      ASSERT_TRUE(to.has_value());
      EXPECT_EQ(*to, c.to);
    }
  }
}

// For /a/b/d the fixed nodes a and b match, but only c lies below them. The search must return to
// the root, take :x = a, then match b and d, giving 1. For /a/z it leaves the fixed a again and
// ends at /:x/:y with two captures.
TEST(Router, BacktracksOutOfADeadFixedBranch) {
  Router router;
  ASSERT_FALSE(router.Add("GET", "/a/b/c", 0));
  ASSERT_FALSE(router.Add("GET", "/:x/b/d", 1));
  ASSERT_FALSE(router.Add("GET", "/:x/:y", 2));
  auto m = router.Find("GET", "/a/b/d");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value, 1u);
  ASSERT_EQ(m->params.size(), 1u);
  EXPECT_EQ(m->params[0].second, "a");
  m = router.Find("GET", "/a/z");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value, 2u);
  EXPECT_EQ(m->params.size(), 2u);
}

TEST(Router, RejectsBadAndDuplicatePatterns) {
  Router router;
  ASSERT_FALSE(router.Add("GET", "/:id", 0));
  // In turn: no leading slash, a parameter and a catch-all without names, a catch-all that is not
  // last, a second parameter name where :id already stands, and an exact duplicate.
  const char* bad[] = {"nope", "/:", "/*", "/*rest/more", "/:other", "/:id"};
  for (const char* pattern : bad) EXPECT_TRUE(router.Add("GET", pattern, 1)) << pattern;
  EXPECT_FALSE(router.Add("POST", "/:id", 1));  // another method is another tree
}

}  // namespace

namespace {

// The methods a path has routes for: the Allow header of a 405.
TEST_F(ServiceRoutes, AllowedMethodsOfAPath) {
  const struct {
    const char* path;
    std::vector<std::string> methods;
  } cases[] = {
      {"/", {"GET", "HEAD"}},
      {"/tutor", {"GET", "HEAD"}},
      {"/tutor/chat", {"POST"}},
      {"/tutor/avatar.webp", {"GET", "HEAD"}},
      {"/assets/logo.png", {"GET", "HEAD"}},
      {"/tutor/chat/x", {}},
      {"/a/b/c", {}},
      {"", {}},
  };
  // The vectors are compared in order. HEAD is listed for "/" although just GET is registered
  // there, while Find gives no HEAD route for it; under /assets/ both are registered and HEAD
  // still appears once.
  for (const auto& c : cases) EXPECT_EQ(router.AllowedMethods(c.path), c.methods) << c.path;
}

}  // namespace
