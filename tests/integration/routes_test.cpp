// The service's routes against the real binary: every answer of the
// handlers' failure table, the avatar fallbacks and the page routes.
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "support/http_client.h"
#include "support/process.h"

namespace {

using namespace test_support;

// Copies the embedded bytes of `name`, so expected bodies come from the table linked into the test
// and a changed image needs no edit here. An unknown name gives an empty string, not a failure.
std::string Asset(std::string_view name) {
  const brinmoor::EmbeddedFile* f = brinmoor::assets::Find(name);
  return f ? std::string(f->data) : "";
}

// Two agents: "tutor" with its own avatar and prompts, "bare" with none.
class PageRoutes : public ::testing::Test {
 protected:
  // The folder is filled before the service is built, because the process gets its path on the
  // command line and the tests rely on both agents being there from the start. A failed ASSERT
  // here makes gtest skip the test body, so tests may use `service_` without checking it.
  void SetUp() override {
    // The markup in the name and the colour are looked for verbatim by PagesAreStreamedHtml;
    // change them together.
    agents_.Write("tutor/agent.json",
                  R"({"id":"tutor","name":"Tutor <b>T</b>","desc":"patient","primaryColor":"#123456"})");
    agents_.Write("tutor/avatar.webp", "RIFF-own-avatar");
    agents_.Write("tutor/system_prompt.txt", "sys");
    agents_.Write("tutor/initial_prompt.txt", "hi");
    // The key is upper-case here and lower-case for "tutor"; /bare must resolve all the same.
    agents_.Write("bare/agent.json", R"({"ID":"bare"})");
    service_ = std::make_unique<Service>(
        std::vector<std::string>{"-agents", agents_.path(), "-msglog", agents_.path() + "/../logs-unused"},
        ServiceEnv());
    ASSERT_TRUE(service_->ok()) << service_->process().Stdout();
  }
  int port() const { return service_->port(); }
  // Raw output, colour codes included, so searches have to spell out the escape sequences.
  std::string Log() const { return service_->process().Stdout(); }

  TempDir agents_;
  // Declared after `agents_` and so destroyed before it: the service goes while its folder object
  // still exists.
  std::unique_ptr<Service> service_;
};

TEST_F(PageRoutes, FailureTable) {
  struct Case {
    std::string method, target, content_type, body;
    int status;
    std::string want_type;  // "-" for no Content-Type header
    std::string want_body;
  };
  const std::string not_found_json = R"({"error":"agent not found"})";
  const std::string invalid_json = R"({"error":"invalid request"})";
  // Some rows fix which check wins. An unknown agent is reported before the body is looked at, so
  // "garbage" sent to /nobody/chat gives 404, while a bad body for a known agent gives 400. A
  // missing avatar's 404 still carries the default image. A single segment such as /favicon.ico or
  // /assets is taken as an agent ID, hence "agent not found", whereas a missing name below
  // /assets/ gives an empty body with no type.
  const Case cases[] = {
      {"GET", "/nobody", "", "", 404, "text/plain; charset=utf-8", "agent not found"},
      {"GET", "/favicon.ico", "", "", 404, "text/plain; charset=utf-8", "agent not found"},
      {"GET", "/nobody/avatar.webp", "", "", 404, "image/webp", Asset("avatar-agent-default.webp")},
      {"POST", "/nobody/chat", "application/json", "[]", 404, "application/json; charset=utf-8", not_found_json},
      {"POST", "/nobody/chat", "text/plain", "garbage", 404, "application/json; charset=utf-8", not_found_json},
      {"POST", "/tutor/chat", "application/json", "", 400, "application/json; charset=utf-8", invalid_json},
      {"POST", "/tutor/chat", "application/json", "{}", 400, "application/json; charset=utf-8", invalid_json},
      {"POST", "/tutor/chat", "application/json", "[1]", 400, "application/json; charset=utf-8", invalid_json},
      {"POST", "/tutor/chat", "application/json", "[null]", 400, "application/json; charset=utf-8", invalid_json},
      {"POST", "/tutor/chat", "application/json", R"([{"role":"user","content":5}])", 400,
       "application/json; charset=utf-8", invalid_json},
      {"POST", "/tutor/chat", "application/json; charset=utf-8", "[{", 400, "application/json; charset=utf-8",
       invalid_json},
      {"POST", "/tutor/chat", "application/x-www-form-urlencoded", "a=1", 400, "application/json; charset=utf-8",
       invalid_json},
      {"POST", "/tutor/chat?a=%zz", "text/plain", "", 400, "application/json; charset=utf-8", invalid_json},
      {"GET", "/tutor/chat", "", "", 405, "text/plain", "405 method not allowed"},
      {"POST", "/tutor", "", "", 405, "text/plain", "405 method not allowed"},
      {"HEAD", "/", "", "", 200, "text/html; charset=utf-8", ""},
      {"GET", "/assets/nope.png", "", "", 404, "-", ""},
      {"GET", "/assets/logo.png/", "", "", 404, "-", ""},
      {"GET", "/assets", "", "", 404, "text/plain; charset=utf-8", "agent not found"},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    if (!c.content_type.empty()) req.headers.push_back({"Content-Type", c.content_type});
    HttpResponse r = Fetch(port(), req);
    const std::string what = c.method + " " + c.target + " " + c.body;
    EXPECT_EQ(r.status, c.status) << what;
    // Has() is asked here because comparing Header() with an empty string would not tell a missing
    // header from an empty one.
    if (c.want_type == "-") {
      EXPECT_FALSE(r.Has("content-type")) << what;
    } else {
      EXPECT_EQ(r.Header("content-type"), c.want_type) << what;
    }
    EXPECT_EQ(r.body, c.want_body) << what;
  }
}

TEST_F(PageRoutes, AvatarOwnOrDefaultWithRecords) {
  HttpResponse own = Get(port(), "/tutor/avatar.webp");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.Header("content-type"), "image/webp");
  // These bytes are no real image, so a match shows the file is passed through unchanged.
  EXPECT_EQ(own.body, "RIFF-own-avatar");

  HttpResponse fallback = Get(port(), "/bare/avatar.webp");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.Header("content-type"), "image/webp");
  EXPECT_EQ(fallback.body, Asset("avatar-agent-default.webp"));
  // Waits for the initial prompt's record before taking one snapshot of the log; the loop below
  // expects the avatar and system prompt records to be in it already, so it depends on that record
  // coming last.
  ASSERT_TRUE(service_->process().WaitForStdout("Failed to load initial prompt for agent 'bare'"));
  const std::string log = Log();
  for (const char* what : {"avatar", "system prompt", "initial prompt"}) {
    // The match stops at the agent's folder, leaving the file name and the system's error text
    // open.
    EXPECT_NE(log.find(std::string("\x1b[01;31mERR\x1b[0m - [\x1b[0magent\x1b[0m] Failed to load ") + what +
                       " for agent 'bare': open " + agents_.path() + "/bare/"),
              std::string::npos)
        << what;
  }

  // A replaced avatar is served at the next request.
  agents_.Write("tutor/avatar.webp", "RIFF-new-avatar");
  // The old bytes were already served above and nothing told the service to reload, so a copy
  // cached from the first request would fail here.
  EXPECT_EQ(Get(port(), "/tutor/avatar.webp").body, "RIFF-new-avatar");
}

TEST_F(PageRoutes, PagesAreStreamedHtml) {
  for (const std::string target : {"/", "/tutor"}) {
    HttpResponse r = Get(port(), target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8") << target;
    // A streamed page sends its head before its full size is known, so a length header would mean
    // the page had been buffered whole.
    EXPECT_FALSE(r.Has("content-length")) << target;
    EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>") || r.body.starts_with("<!doctype html>")) << target;
  }
  // Fields go in verbatim; the home page lists agents in ID order.
  const std::string home = Get(port(), "/").body;
  EXPECT_NE(home.find("Tutor <b>T</b>"), std::string::npos);
  EXPECT_LT(home.find("/bare/avatar.webp"), home.find("/tutor/avatar.webp"));
  EXPECT_NE(Get(port(), "/tutor").body.find("#123456"), std::string::npos);
}

TEST_F(PageRoutes, TrailingSlashRedirects) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  // GET gets 301, but POST needs 307, which obliges the client to repeat the method and body;
  // after a 301 many clients would switch to GET and lose the chat. The query survives the
  // redirect: /tutor/?a=1 leads to /tutor?a=1.
  const Case cases[] = {
      {"GET", "/tutor/", 301, "/tutor"},
      {"GET", "/tutor/?a=1", 301, "/tutor?a=1"},
      {"POST", "/tutor/chat/", 307, "/tutor/chat"},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    HttpResponse r = Fetch(port(), req);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("location"), c.location) << c.target;
  }
}

TEST_F(PageRoutes, AssetsServedWithTheirSizes) {
  for (const char* name : {"avatar-agent-default.webp", "avatar-system.webp", "avatar-user.webp", "logo.png"}) {
    HttpResponse r = Get(port(), std::string("/assets/") + name);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body, Asset(name)) << name;
    EXPECT_EQ(r.Header("content-length"), std::to_string(Asset(name).size())) << name;
  }
  EXPECT_EQ(Get(port(), "/assets/logo.png").Header("content-type"), "image/png");
}

TEST_F(PageRoutes, MarkdownRendererServedWithTheAssets) {
  // Walks the embedded table itself, so a script added there is covered without an edit here. The
  // two checks after the loop name their files, because the expected type depends on the
  // extension.
  for (const brinmoor::EmbeddedFile& f : brinmoor::assets::PageScriptsFS()) {
    HttpResponse r = Get(port(), std::string("/assets/") + std::string(f.name));
    EXPECT_EQ(r.status, 200) << f.name;
    EXPECT_EQ(r.body, f.data) << f.name;
  }
  EXPECT_EQ(Get(port(), "/assets/purify.min.js").Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get(port(), "/assets/markdown-it.LICENSE.txt").Header("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
