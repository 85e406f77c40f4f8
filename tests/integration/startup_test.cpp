// Start-up of the real binary: options, the key check, the start-up records,
// the listen address.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include <regex>

#include "support/http_client.h"
#include "support/process.h"
#include "support/service_fixture.h"

namespace {

using namespace test_support;

// The zone may be a Z or a numeric offset, so the tests hold under whatever time zone the binary
// writes. Fractions of a second are not part of the pattern and would stay behind after the "T".
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

// The records of `out` with the time text replaced by "T".
std::vector<std::string> Records(const std::string& out) {
  std::vector<std::string> lines;
  // Anchored to the line start, so a date inside the message text is left as it is.
  std::regex time("^" + kTime);
  size_t start = 0;
  // Output that ends in a line feed gives no empty last entry, and empty output gives an empty
  // vector: "a\nb\n" and "a\nb" both yield two lines.
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // For a last line without a line feed, nl is npos; nl - start is then larger than what is
    // left, and substr cuts at the end of the text.
    std::string line = out.substr(start, nl - start);
    lines.push_back(std::regex_replace(line, time, "T"));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

Process::Options Brinmoor(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
  Process::Options o;
  // The binary's path comes first as the program name; the usage line expected in the help test
  // repeats the same path.
  o.args = {BRINMOOR_BIN};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = std::move(env);
  return o;
}

TEST(Startup, MissingOrEmptyKeyIsTheOnlyOutput) {
  // The first value is an empty optional, which asks for the variable to be absent; the second
  // sets it to an empty string. Both must lead to the same single record.
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto env = ServiceEnv();
    env["GOOGLE_AI_KEY"] = key;
    Process p(Brinmoor({"-level", "err"}, env));
    EXPECT_EQ(p.Wait(), 1);
    // Comparing the whole vector makes an additional record a failure, which a search for the text
    // would miss. The tag here carries only reset codes, unlike the yellow "main" tag of the other
    // start-up records.
    EXPECT_EQ(Records(p.Stdout()), std::vector<std::string>({"T \x1b[01;31mERR\x1b[0m - [\x1b[0mmain\x1b[0m] "
                                                             "GOOGLE_AI_KEY environment variable is not set"}));
    EXPECT_EQ(p.Stderr(), "");
  }
}

TEST(Startup, HelpAndBadOptionsGoToStandardError) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of " BRINMOOR_BIN ":"},
      {{"--help"}, 0, "Usage of " BRINMOOR_BIN ":"},
      {{"-port", "1"}, 2, "flag provided but not defined: -port"},
      {{"-listen"}, 2, "flag needs an argument: -listen"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
  };
  // Help ends with 0 and a faulty option with 2, but both leave standard output empty and write to
  // standard error.
  for (const Case& c : cases) {
    Process p(Brinmoor(c.args, ServiceEnv()));
    EXPECT_EQ(p.Wait(), c.code) << c.args[0];
    EXPECT_EQ(p.Stdout(), "") << c.args[0];
    const std::string err = p.Stderr();
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line) << c.args[0];
    // The option list is looked for in all cases, so a faulty option must print the usage text
    // after its message, not the message alone.
    EXPECT_NE(err.find("  -msglog string\n    \taudit log path (default \"logs\")\n"), std::string::npos);
    EXPECT_NE(err.find("  -model string\n    \tGoogle AI model (gemini-flash-latest, gemini-3.5-flash-lite) "
                       "(default \"gemini-flash-latest\")\n"),
              std::string::npos)
        << err;
  }
}

TEST(Startup, RecordsInOrderAndServes) {
  TempDir agents;
  auto env = ServiceEnv();
  Service s({"-agents", agents.path(), "-msglog", agents.path() + "/logs"}, env);
  ASSERT_TRUE(s.ok()) << s.process().Stdout();
  // The output is read while the process is still running. Without this wait the copy taken next
  // could lack the later records.
  ASSERT_TRUE(s.process().WaitForStdout("Starting server on"));
  const std::vector<std::string> r = Records(s.process().Stdout());
  // Must be fatal, because r[0] and r[1] are indexed below.
  ASSERT_GE(r.size(), 3u);
  // regex_match has to cover the whole line. The build time differs between builds, so only its
  // shape is tested.
  EXPECT_TRUE(std::regex_match(
      r[0], std::regex(R"(T \x1b\[01;32mINF\x1b\[0m - \[\x1b\[01;33mmain\x1b\[0m\] )"
                       R"(Brinmoor version v0\.2\.0, release mode \(build \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\))")))
      << r[0];
  EXPECT_TRUE(r[1].starts_with("T \x1b[01;32mINF\x1b[0m - [\x1b[01;33mmain\x1b[0m] ")) << r[1];
  const std::string out = s.process().Stdout();
  EXPECT_NE(out.find("\x1b[01;34mDBG\x1b[0m - [\x1b[01;34mserver\x1b[0m] Loading agents from " + agents.path() + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("[\x1b[01;34mserver\x1b[0m] Loaded 0 agents:\n"), std::string::npos);
  // The record shows the address as requested, with port 0; the port really in use comes from
  // s.port().
  EXPECT_NE(out.find("[\x1b[01;33mmain\x1b[0m] Starting server on 127.0.0.1:0\n"), std::string::npos);
  // A release build writes no framework debug messages.
  EXPECT_EQ(out.find("[\x1b[01;35mweb\x1b[0m]"), std::string::npos);
  EXPECT_EQ(Get(s.port(), "/nope/x/y").status, 404);
}

TEST(Startup, LevelErrSilencesInfoRecords) {
  TempDir agents;
  Service s({"-agents", agents.path(), "-level", "err"}, ServiceEnv());
  ASSERT_TRUE(s.ok());
  // The request comes before the output is examined: at a lower level it would leave an INF access
  // record, so the empty output covers serving as well as starting.
  EXPECT_EQ(Get(s.port(), "/x/y/z").status, 404);
  EXPECT_EQ(s.process().Stdout(), "");
}

TEST(Startup, LastListenOptionWins) {
  TempDir agents;
  // The first address cannot be listened on: a service that took it would end.
  const ReservedPort first;
  // The options are passed as two separate -listen arguments with another option between them, so
  // the result depends on their order and not on their being adjacent.
  Process p(Brinmoor(
      {"-listen", "127.0.0.1:" + std::to_string(first.port()), "-agents", agents.path(), "-listen", "127.0.0.1:0"},
      ServiceEnv()));
  const int port = WaitForListeningPort(p);
  EXPECT_GT(port, 0) << p.Stdout();
  EXPECT_NE(port, first.port());
  EXPECT_TRUE(p.Running());
  EXPECT_NE(p.Stdout().find("Starting server on 127.0.0.1:0\n"), std::string::npos) << p.Stdout();
}

TEST(Startup, ListenerFailuresEndWithStatusOne) {
  TempDir agents;
  // This service stays up until the test ends, which keeps its port occupied for the first
  // address. The second address, "7120", has no colon and so fails as an address rather than as a
  // port in use.
  Service busy({"-agents", agents.path()}, ServiceEnv());
  ASSERT_TRUE(busy.ok());
  const std::string addresses[] = {"127.0.0.1:" + std::to_string(busy.port()), "7120"};
  for (const std::string& address : addresses) {
    // The level has to let INF records through, as the test needs both the start record and the
    // error after it.
    Process p(Brinmoor({"-listen", address, "-agents", agents.path(), "-level", "inf"}, ServiceEnv()));
    EXPECT_EQ(p.Wait(), 1) << address;
    const std::string out = p.Stdout();
    const size_t starting = out.find("Starting server on " + address + "\n");
    const size_t failed = out.find("\x1b[01;31mERR\x1b[0m - [\x1b[01;33mmain\x1b[0m] Server error: ");
    EXPECT_NE(starting, std::string::npos) << out;
    EXPECT_NE(failed, std::string::npos) << out;
    // The address is announced before listening is tried, so the start record must stand ahead of
    // the error.
    EXPECT_LT(starting, failed);
  }
}

TEST(Startup, FaultyAgentsFolderEndsWithStatusOne) {
  TempDir agents;
  // The folder is left without an agent.json. A subfolder counts as an agent, so the missing file
  // stops the start instead of being passed over.
  agents.Mkdir("tutor");
  Process p(Brinmoor({"-listen", "127.0.0.1:0", "-agents", agents.path()}, ServiceEnv()));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stdout().find("[\x1b[01;34mserver\x1b[0m] Failed to load agents: failed to load agent from file '" +
                            agents.path() + "/tutor/agent.json': open " + agents.path() +
                            "/tutor/agent.json: no such file or directory\n"),
            std::string::npos)
      << p.Stdout();
}

// A wrong page option stops the start as other faults of the agents or the
// settings do: an agent's "language" or "markdown", BRINMOOR_PAGE_LANGUAGE.
TEST(Startup, WrongPageOptionsEndWithStatusOne) {
  // An absent page_language leaves the variable unset. The record is only the tail of the expected
  // line, so the agent cases need not spell out the temporary folder.
  struct Case {
    std::string definition;
    std::optional<std::string> page_language;
    std::string record;
  };
  // Each case has one fault: the first two set no page language, and the third has a valid agent,
  // so its failure can come only from the environment.
  const Case cases[] = {
      {R"({"id":"tutor","language":"fr"})", std::nullopt,
       "/tutor/agent.json': invalid page language: 'fr' (require 'zh' or 'en')\n"},
      {R"({"id":"tutor","markdown":"yes"})", std::nullopt,
       "/tutor/agent.json': json: cannot unmarshal string into field \"markdown\" of type bool\n"},
      {R"({"id":"tutor","language":"en","markdown":true})", "fr",
       "BRINMOOR_PAGE_LANGUAGE: \"fr\" is neither zh nor en\n"},
  };
  for (const Case& c : cases) {
    TempDir agents;
    agents.Write("tutor/agent.json", c.definition);
    auto env = ServiceEnv();
    env["BRINMOOR_PAGE_LANGUAGE"] = c.page_language;
    Process p(Brinmoor({"-listen", "127.0.0.1:0", "-agents", agents.path()}, env));
    EXPECT_EQ(p.Wait(), 1) << c.definition;
    EXPECT_NE(p.Stdout().find(c.record), std::string::npos) << p.Stdout();
  }
}

// -check reads what a start reads and says so, with the start's records;
// it never listens, and its status says whether a start would serve.
TEST(Startup, CheckReportsWhatAStartWouldFind) {
  TempDir good;
  WriteAgent(good, "alpha", "Alpha");
  WriteAgent(good, "beta", "Beta");
  TempDir broken;
  WriteAgent(broken, "alpha", "Alpha");
  // The alpha agent of this folder is valid, so one faulty agent among good ones is enough to fail
  // the check.
  broken.Write("agents/beta/agent.json", "{\"id\": 7}");
  // The text stops before the parser's reason, which these cases leave open.
  const std::string bad_agent =
      "Failed to load agents: failed to load agent from file '" + broken.path() + "/agents/beta/agent.json': ";
  struct Case {
    std::string name;
    std::string agents;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    std::vector<std::string> lines;  // in this order in the output
  };
  // The last two cases show that a check goes on after a fault: a bad setting still lets the
  // agents load, and a missing key plus a broken agent are counted as 2 problems.
  const Case cases[] = {
      {"good",
       good.path() + "/agents",
       {},
       0,
       {"INF - [server] Loaded 2 agents:",
        "INF - [main] Check passed: the settings and the 2 agents in " + good.path() + "/agents would start"}},
      {"broken agent",
       broken.path() + "/agents",
       {},
       1,
       {"ERR - [server] " + bad_agent, "ERR - [main] Check failed: 1 problem; a start would stop"}},
      {"bad settings",
       good.path() + "/agents",
       {{"BRINMOOR_HEARTBEAT_SECONDS", "soon"}},
       1,
       {"ERR - [main] Invalid setting: BRINMOOR_HEARTBEAT_SECONDS: \"soon\"",
        "INF - [server] Loaded 2 agents:", "ERR - [main] Check failed: 1 problem; a start would stop"}},
      {"no key and a broken agent",
       broken.path() + "/agents",
       {{"GOOGLE_AI_KEY", std::nullopt}},
       1,
       {"ERR - [main] GOOGLE_AI_KEY environment variable is not set", "ERR - [server] " + bad_agent,
        "ERR - [main] Check failed: 2 problems; a start would stop"}},
  };
  // The address is taken: a check that listened would fail on it.
  TempDir busy_agents;
  Service busy({"-agents", busy_agents.path()}, ServiceEnv());
  ASSERT_TRUE(busy.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = ServiceEnv();
    // Assignment replaces a value that ServiceEnv already set, which insert would not do; this is
    // how the empty optional takes away the key.
    for (const auto& [name, value] : c.env) env[name] = value;
    Process p(Brinmoor({"-check", "-agents", c.agents, "-listen", "127.0.0.1:" + std::to_string(busy.port())}, env));
    EXPECT_EQ(p.Wait(120s), c.code);
    const std::string out = WithoutColours(p.Stdout());
    // Each search begins where the previous match ended, so the expected lines must come in this
    // order, though other records may lie between them.
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = out.find(line, at);
      // Fatal because the next step adds to found, and adding to npos would wrap round to a small
      // position.
      ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << out;
      at = found + line.size();
    }
    EXPECT_EQ(out.find("Starting server"), std::string::npos) << out;
    if (c.code == 0) {  // the agents in the table's order
      EXPECT_NE(out.find("INF - [server]   - alpha: Alpha\n"), std::string::npos) << out;
      EXPECT_NE(out.find("INF - [server]   - beta: Beta\n"), std::string::npos) << out;
    }
  }
}

TEST(Startup, VersionPrintsTheBuildAndExits) {
  // The agents folder does not exist and would stop an ordinary start, so status 0 shows that the
  // version is printed without loading agents.
  Process p(Brinmoor({"-version", "-agents", "/nonexistent"}, ServiceEnv()));
  EXPECT_EQ(p.Wait(120s), 0);
  EXPECT_TRUE(std::regex_match(
      p.Stdout(),
      std::regex(R"(Brinmoor version v0\.2\.0, release mode \(build \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)\n)")))
      << p.Stdout();
  EXPECT_EQ(p.Stderr(), "");
}

// Records for a file or a log pipeline: with BRINMOOR_LOG_FORMAT=json each
// line is one JSON object that keeps the level and tag; with
// BRINMOOR_LOG_COLOR=never the text records carry no colour code. Either
// way the access line keeps its form.
TEST(Startup, RecordsForAPipeline) {
  for (const char* form : {"json", "never"}) {
    SCOPED_TRACE(form);
    TempDir agents;
    auto env = ServiceEnv();
    // Each pass sets one variable: "json" goes to the format and "never" to the colour. The
    // comparison builds a std::string because comparing two char pointers would compare addresses.
    env[form == std::string("json") ? "BRINMOOR_LOG_FORMAT" : "BRINMOOR_LOG_COLOR"] = form;
    Service s({"-agents", agents.path()}, env);
    ASSERT_TRUE(s.ok()) << s.process().Stdout();
    EXPECT_EQ(Get(s.port(), "/nope/x/y").status, 404);
    // The process is ended before its output is read, so the access line and the final "Stopped"
    // record are both in it. SIGTERM must lead to status 0.
    s.process().Signal(SIGTERM);
    ASSERT_EQ(s.process().Wait(120s), 0);
    const std::string out = s.process().Stdout();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    std::vector<std::pair<std::string, std::string>> records;  // level - [tag] text
    for (const std::string& line : Records(out)) {
      if (line.empty()) continue;
      if (form == std::string("json")) {
        // With an error code, a malformed line fails the assertion and is printed, instead of
        // ending the test with an exception.
        boost::system::error_code ec;
        const boost::json::value v = boost::json::parse(line, ec);
        ASSERT_FALSE(ec) << line;
        const boost::json::object& o = v.as_object();
        records.emplace_back(
            std::string(o.at("level").as_string()) + " - [" + std::string(o.at("tag").as_string()) + "]",
            std::string(o.at("message").as_string()));
      } else {
        // Group 1 is the level with its tag, group 2 the level alone and group 3 the text: "T INF
        // - [main] Stopped" gives "INF - [main]" and "Stopped", the same shape as the JSON branch
        // builds.
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(T ((DBG|INF|WRN|ERR) - \[[^\]]+\]) (.*))"))) << line;
        records.emplace_back(m[1], m[3]);
      }
    }
    // The head must be equal and the pattern must cover the whole text; the position among the
    // records does not matter.
    const auto has = [&records](const std::string& head, const std::regex& text) {
      for (const auto& [h, t] : records) {
        if (h == head && std::regex_match(t, text)) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("INF - [main]", std::regex("Starting server on 127\\.0\\.0\\.1:0"))) << out;
    EXPECT_TRUE(has("DBG - [server]", std::regex("Loading agents from .*"))) << out;
    EXPECT_TRUE(has("INF - [http]", std::regex(R"(127\.0\.0\.1 +404 GET +/nope/x/y t=\S+ ua=.*)"))) << out;
    EXPECT_TRUE(has("INF - [main]", std::regex("Stopped"))) << out;
  }
}

}  // namespace
