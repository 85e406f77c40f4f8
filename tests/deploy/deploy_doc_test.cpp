// docs/deploy.md stays true: its systemd unit passes systemd's own check with
// the hardening in place, and its chat location is the one the nginx tests
// run with.
#include <gtest/gtest.h>

#include <regex>

#include "deploy/deploy_support.h"
#include "support/process.h"
#include "support/require_tool.h"

namespace {

using namespace test_support;

// The first fenced block of `language` in `markdown`.
std::string FencedBlock(const std::string& markdown, const std::string& language) {
  const std::string open = "```" + language + "\n";
  const size_t start = markdown.find(open);
  if (start == std::string::npos) return "";
  const size_t body = start + open.size();
  return markdown.substr(body, markdown.find("```", body) - body);
}

// The chat route's location block, blanks collapsed.
std::string ChatLocation(const std::string& config) {
  const std::string opening = "location ~ ^/[^/]+/chat$ {";
  const size_t start = config.find(opening);
  if (start == std::string::npos) return "";
  const std::string block = config.substr(start, config.find('}', start) + 1 - start);
  return std::regex_replace(block, std::regex("\\s+"), " ");
}

const std::string& Doc() {
  static const std::string doc = ReadFile(std::string(SOURCE_DIR) + "/docs/deploy.md");
  return doc;
}

TEST(DeployDoc, SystemdUnitIsHardenedAndVerifies) {
  const std::string unit = FencedBlock(Doc(), "ini");
  ASSERT_FALSE(unit.empty()) << "no unit in docs/deploy.md";
  for (const char* line : {"\nUser=brinmoor\n", "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n",
                           "\nReadWritePaths=/var/lib/brinmoor/audit\n", "-msglog /var/lib/brinmoor/audit/"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  const std::string analyze = "/usr/bin/systemd-analyze";
  REQUIRE_TOOL(analyze);
  TempDir dir;
  const std::string file =
      dir.Write("brinmoor@7121.service", std::regex_replace(unit, std::regex("/usr/local/bin/brinmoor"), BRINMOOR_BIN));
  Process::Options o;
  o.args = {analyze, "verify", file};
  Process verify(std::move(o));
  EXPECT_EQ(verify.Wait(30s), 0);
  // Unknown or malformed settings are only warned about.
  EXPECT_EQ(verify.Stdout() + verify.Stderr(), "");
}

TEST(DeployDoc, ChatLocationIsTheTestedOne) {
  const std::string documented = ChatLocation(FencedBlock(Doc(), "nginx"));
  ASSERT_FALSE(documented.empty());
  EXPECT_NE(documented.find("proxy_buffering off;"), std::string::npos);
  EXPECT_EQ(documented, ChatLocation(Template("nginx.conf.in")));
}

}  // namespace
