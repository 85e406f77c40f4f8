// docs/deploy.md stays true: its systemd unit passes systemd's own check with
// the hardening in place, and its chat location is the one the nginx tests
// run with. docs/agents.md's avatar commands make the avatar it describes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/deploy_support.h"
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

// Every fenced block of `language` in `markdown`, in order.
std::vector<std::string> FencedBlocks(const std::string& markdown, const std::string& language) {
  const std::string open = "```" + language + "\n";
  std::vector<std::string> blocks;
  for (size_t start = markdown.find(open); start != std::string::npos; start = markdown.find(open, start + 1)) {
    const size_t body = start + open.size();
    blocks.push_back(markdown.substr(body, markdown.find("```", body) - body));
  }
  return blocks;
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
                           "\nReadWritePaths=/var/lib/brinmoor/audit\n", "-msglog /var/lib/brinmoor/audit/",
                           "\nKillSignal=SIGTERM\n", "\nExecReload=/bin/kill -HUP $MAINPID\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  // systemd waits out the orderly stop: the grace time (25 s by default) and
  // the second after it for the last audit lines.
  std::smatch stop;
  ASSERT_TRUE(std::regex_search(unit, stop, std::regex("\nTimeoutStopSec=([0-9]+)s\n"))) << unit;
  EXPECT_GT(std::stoi(stop[1]), 25 + 1);
  const std::string analyze = "/usr/bin/systemd-analyze";
  REQUIRE_TOOL(analyze);
  TempDir dir;
  const std::string file =
      dir.Write("brinmoor@7121.service", std::regex_replace(unit, std::regex("/usr/bin/brinmoor"), BRINMOOR_BIN));
  Process::Options o;
  o.args = {analyze, "verify", file};
  Process verify(std::move(o));
  EXPECT_EQ(verify.Wait(30s), 0);
  // Unknown or malformed settings are only warned about.
  EXPECT_EQ(verify.Stdout() + verify.Stderr(), "");
}

// The guide's unit is the one the package installs, and a reload checks
// the folder before it signals.
TEST(DeployDoc, SystemdUnitIsThePackagedOne) {
  const std::string unit = FencedBlock(Doc(), "ini");
  EXPECT_EQ(unit, ReadFile(std::string(SOURCE_DIR) + "/packaging/brinmoor@.service"));
  const size_t check = unit.find("\nExecReload=/usr/bin/brinmoor -check -agents /etc/brinmoor/agents ");
  const size_t hup = unit.find("\nExecReload=/bin/kill -HUP $MAINPID\n");
  ASSERT_NE(check, std::string::npos) << unit;
  EXPECT_LT(check, hup);
}

// The guide's alert rules load in Prometheus, and name the series the
// service exports.
TEST(DeployDoc, AlertRulesPassPromtool) {
  std::string rules;
  for (const std::string& block : FencedBlocks(Doc(), "yaml")) {
    if (block.starts_with("groups:")) rules = block;
  }
  ASSERT_FALSE(rules.empty()) << "no rules in docs/deploy.md";
  for (const char* series :
       {"brinmoor_exchanges_total", "brinmoor_first_event_seconds_bucket",
        "brinmoor_agent_reloads_total{result=\"failed\"}", "process_open_fds", "process_max_fds"}) {
    EXPECT_NE(rules.find(series), std::string::npos) << series;
  }
  const std::string promtool = "/usr/bin/promtool";
  REQUIRE_TOOL(promtool);
  TempDir dir;
  Process::Options o;
  o.args = {promtool, "check", "rules", dir.Write("brinmoor.rules.yml", rules)};
  Process check(std::move(o));
  EXPECT_EQ(check.Wait(120s), 0) << check.Stdout() << check.Stderr();
  EXPECT_NE((check.Stdout() + check.Stderr()).find("SUCCESS: 4 rules found"), std::string::npos)
      << check.Stdout() << check.Stderr();
}

// The guide's upstream marks an instance out as the tested nginx does.
TEST(DeployDoc, UpstreamIsTheTestedOne) {
  const std::regex server("server 127\\.0\\.0\\.1:\\S+ (max_fails=\\d+ fail_timeout=\\w+);");
  const auto settings = [&server](const std::string& config) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(config.begin(), config.end(), server), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  };
  const std::vector<std::string> documented = settings(FencedBlock(Doc(), "nginx"));
  ASSERT_EQ(documented.size(), 2u);
  EXPECT_EQ(documented, settings(Template("nginx.conf.in")));
  EXPECT_EQ(documented[0], "max_fails=1 fail_timeout=5s");
}

TEST(DeployDoc, ChatLocationIsTheTestedOne) {
  const std::string documented = ChatLocation(FencedBlock(Doc(), "nginx"));
  ASSERT_FALSE(documented.empty());
  EXPECT_NE(documented.find("proxy_buffering off;"), std::string::npos);
  EXPECT_EQ(documented, ChatLocation(Template("nginx.conf.in")));
}

}  // namespace

namespace {

// The lines of docs/agents.md that run `tool`, in order.
std::vector<std::string> CommandsOf(const std::string& tool) {
  const std::string doc = ReadFile(std::string(SOURCE_DIR) + "/docs/agents.md");
  std::vector<std::string> out;
  std::istringstream in(doc);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(tool + " ")) out.push_back(line);
  }
  return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The guide's avatar commands, run on the project's own artwork, make the
// 160 x 160 WebP the guide asks for.
TEST(AgentsDoc, AvatarCommandsMakeA160PixelWebP) {
  for (const char* tool : {"/usr/bin/cwebp", "/usr/bin/rsvg-convert", "/usr/bin/webpinfo"}) REQUIRE_TOOL(tool);
  const std::vector<std::string> cwebp = CommandsOf("cwebp"), rsvg = CommandsOf("rsvg-convert");
  ASSERT_EQ(cwebp.size(), 2u) << "one from a PNG, one after rsvg-convert";
  ASSERT_EQ(rsvg.size(), 1u);
  TempDir dir;
  const std::string out = dir.path() + "/avatar.webp";
  const std::string from_png = Replace(Replace(cwebp[0], "logo.png", std::string(SOURCE_DIR) + "/assets/logo.png"),
                                       "agents/my-agent/avatar.webp", out);
  const std::string from_svg =
      Replace(Replace(rsvg[0], "logo.svg", std::string(SOURCE_DIR) + "/assets/src/badge.svg"), "/tmp/avatar.png",
              dir.path() + "/avatar.png") +
      " && " +
      Replace(Replace(cwebp[1], "/tmp/avatar.png", dir.path() + "/avatar.png"), "agents/my-agent/avatar.webp", out);
  for (const std::string& script : {from_png, from_svg}) {
    SCOPED_TRACE(script);
    std::filesystem::remove(out);
    Process::Options run;
    run.args = {"/bin/sh", "-c", script};
    Process make(std::move(run));
    ASSERT_EQ(make.Wait(60s), 0) << make.Stdout() << make.Stderr();
    Process::Options info;
    info.args = {"/usr/bin/webpinfo", out};
    Process check(std::move(info));
    ASSERT_EQ(check.Wait(30s), 0) << check.Stdout();
    EXPECT_NE(check.Stdout().find("Width: 160\n"), std::string::npos) << check.Stdout();
    EXPECT_NE(check.Stdout().find("Height: 160\n"), std::string::npos) << check.Stdout();
    EXPECT_NE(check.Stdout().find("Format: Lossy"), std::string::npos) << check.Stdout();
  }
}

}  // namespace
