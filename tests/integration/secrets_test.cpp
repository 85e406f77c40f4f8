// The API key stays secret: across a run that takes every road of the
// service (pages, avatars, assets, redirects, not-found and bad requests,
// chat success and every failure kind, a key the model refuses, a model that
// cannot be reached), in release and in debug mode, the key never shows on
// standard output or standard error, in an audit file or in a URL the model
// API was called with; it travels in the request header only.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <mutex>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/scripted_server.h"

namespace {

using namespace test_support;

constexpr std::string_view kKey = "brinmoor-SECRET-k3y-7f3a9c2e81d4";
constexpr std::string_view kWrongKey = "brinmoor-SECRET-wrong-55d0e6b9a7";

// Where the key must not be: any of the texts, or any file under `dir`.
void ExpectNoKey(std::string_view key, const std::vector<std::pair<std::string, std::string>>& texts,
                 const std::string& dir) {
  // The whole key, and enough of it to be of use.
  const std::string needles[] = {std::string(key), std::string(key.substr(key.size() - 12))};
  for (const auto& [where, text] : texts) {
    for (const std::string& needle : needles)
      EXPECT_EQ(text.find(needle), std::string::npos) << needle << " in " << where;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string content = ReadFile(entry.path().string());
    for (const std::string& needle : needles) {
      EXPECT_EQ(content.find(needle), std::string::npos) << needle << " in " << entry.path();
    }
  }
}

struct Mode {
  const char* name;
  std::string binary;
  std::optional<std::string> framework_mode;  // BRINMOOR_MODE
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class Secrets : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(GetParam().binary)) GTEST_FAIL() << GetParam().binary << " is not built";
    dir_.Write("agents/tutor/agent.json", R"({"id":"tutor","name":"Tutor"})");
    dir_.Write("agents/tutor/avatar.webp", "RIFF\x04\x00\x00\x00WEBP");
    dir_.Write("agents/tutor/system_prompt.txt", "Be brief.");
    dir_.Write("agents/tutor/initial_prompt.txt", "Greet me.");
    dir_.Write("agents/bare/agent.json", R"({"id":"bare","name":"Bare"})");  // default avatar, no prompts
  }

  // Starts the service and sets `port` to the one it listens on.
  std::unique_ptr<Process> StartService(const std::string& key, const std::string& base_url, int& port) {
    Process::Options o;
    o.args = {GetParam().binary,       "-listen", "127.0.0.1:0",        "-agents",
              dir_.path() + "/agents", "-msglog", dir_.path() + "/logs"};
    o.env = ServiceEnv(base_url);
    o.env["GOOGLE_AI_KEY"] = key;
    o.env["BRINMOOR_MODE"] = GetParam().framework_mode;
    o.env["BRINMOOR_UPSTREAM_STALL_SECONDS"] = "1";
    // One request per chat, as the count of recorded requests expects.
    o.env["BRINMOOR_MODEL_RETRIES"] = "0";
    auto p = std::make_unique<Process>(std::move(o));
    port = WaitForListeningPort(*p);
    EXPECT_GT(port, 0) << p->Stdout() << p->Stderr();
    return p;
  }

  TempDir dir_;
};

TEST_P(Secrets, KeyNeverLeavesTheRequestHeader) {
  MockGemini mock({"--script", "delay=0", "--key-expected", std::string(kKey), "--quiet"});
  ASSERT_TRUE(mock.ok());
  int port = 0;
  auto service = StartService(std::string(kKey), mock.BaseURL(), port);

  // Every road that does not reach the model.
  const std::pair<std::string, int> gets[] = {
      {"/", 200},
      {"/tutor", 200},
      {"/tutor/avatar.webp", 200},
      {"/bare/avatar.webp", 200},
      {"/assets/logo.png", 200},
      {"/tutor/", 301},
      {"/nobody", 404},
      {"/nobody/avatar.webp", 404},
      {"/assets/none.png", 404},
      {"/a/b/c/d", 404},
  };
  for (const auto& [target, status] : gets) EXPECT_EQ(Get(port, target).status, status) << target;
  HttpRequest head;
  head.method = "HEAD";
  head.target = "/assets/logo.png";
  EXPECT_EQ(Fetch(port, head).status, 200);
  EXPECT_EQ(PostJSON(port, "/nobody/chat", "[]").status, 404);
  EXPECT_EQ(PostJSON(port, "/tutor/chat", "{not json").status, 400);
  EXPECT_EQ(PostJSON(port, "/tutor/chat/", "[]").status, 307);

  // Chat: success, and every way the model's stream can fail.
  const std::string directives[] = {
      "",
      "#mock chunks=3",
      "#mock status=400",
      "#mock status=403",
      "#mock status=429",
      "#mock status=500",
      "#mock status=503",
      "#mock chunks=3 cut",
      "#mock chunks=3 malformed",
      "#mock chunks=3 errorevent",
      "#mock blockprompt=SAFETY",
      "#mock chunks=2 finish=SAFETY",
      "#mock chunks=2 finish=RECITATION",
      "#mock nochunk",
      "#mock chunks=2 stall=2500",
      "#mock bigevent=17000000",
  };
  for (const std::string& d : directives) {
    for (const char* agent : {"/tutor/chat", "/bare/chat"}) {
      const HttpResponse r = PostJSON(port, agent, ChatBody("secret test\n" + d));
      EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << d;
    }
  }

  // The key went to the model, in its header and nowhere else. The stand-in
  // model records a request when its one thread reads it: while it builds the
  // 17 MB event, the service may give up on the stall limit and the next
  // request waits to be read; so wait for every record before counting.
  ASSERT_TRUE(WaitUntil([&] { return mock.Recorded().size() >= 2 * std::size(directives); }, 60s))
      << mock.Recorded().size();
  const std::vector<boost::json::value> recorded = mock.Recorded();
  ASSERT_EQ(recorded.size(), 2 * std::size(directives));
  for (const boost::json::value& r : recorded) {
    const std::string target(r.at("target").as_string());
    EXPECT_EQ(target.find('?' + std::string("key=")), std::string::npos) << target;
    EXPECT_EQ(target.find("&key="), std::string::npos) << target;
    EXPECT_EQ(r.at("headers").at("x-goog-api-key").as_string(), "<redacted>");
    EXPECT_TRUE(r.at("keyOk").as_bool());
  }
  const std::string out = service->Stdout(), err = service->Stderr();
  EXPECT_NE(out.find("Failed to get response: "), std::string::npos);  // the failure roads were taken
  // The framework's mode is the one asked for: debug mode announces itself.
  EXPECT_EQ(out.find("Running in \"debug\" mode") != std::string::npos, GetParam().framework_mode == "debug") << out;
  ExpectNoKey(kKey,
              {{"standard output", out}, {"standard error", err}, {"the mock's record", ReadFile(mock.RecordPath())}},
              dir_.path());
}

TEST_P(Secrets, RefusedOrUnreachableModelDoesNotShowTheKey) {
  // The model refuses the key: its error answer is logged, the key is not.
  MockGemini mock({"--script", "delay=0", "--key-expected", std::string(kKey), "--quiet"});
  ASSERT_TRUE(mock.ok());
  int port = 0;
  auto refused = StartService(std::string(kWrongKey), mock.BaseURL(), port);
  EXPECT_TRUE(PostJSON(port, "/tutor/chat", ChatBody("hello")).body.ends_with("data: [DONE]"));
  ASSERT_EQ(mock.Recorded().size(), 1u);
  EXPECT_FALSE(mock.Recorded()[0].at("keyOk").as_bool());
  EXPECT_NE(refused->Stdout().find("API key not valid"), std::string::npos) << refused->Stdout();

  // No model at all.
  const ReservedPort unreachable_port;
  int port2 = 0;
  auto unreachable =
      StartService(std::string(kWrongKey), "http://127.0.0.1:" + std::to_string(unreachable_port.port()), port2);
  EXPECT_TRUE(PostJSON(port2, "/tutor/chat", ChatBody("hello")).body.ends_with("data: [DONE]"));
  EXPECT_NE(unreachable->Stdout().find("Failed to get response: "), std::string::npos);

  ExpectNoKey(kWrongKey,
              {{"standard output", refused->Stdout()},
               {"standard error", refused->Stderr()},
               {"standard output (unreachable)", unreachable->Stdout()},
               {"standard error (unreachable)", unreachable->Stderr()},
               {"the mock's record", ReadFile(mock.RecordPath())}},
              dir_.path());
}

// A model, or a gateway in its place, that repeats the key in its error
// texts: the failure's record shows "[redacted]" where the key was, and no
// record, error event or audit line holds the key.
TEST_P(Secrets, AKeyTheModelRepeatsIsRedacted) {
  MockGemini mock({"--script", "delay=0", "--key-expected", std::string(kKey), "--quiet"});
  ASSERT_TRUE(mock.ok());
  int port = 0;
  auto service = StartService(std::string(kKey), mock.BaseURL(), port);
  const struct {
    const char* directive;
    const char* record;
  } cases[] = {
      {"#mock status=400 echokey",
       "Failed to get response: model API answered status 400: INVALID_ARGUMENT: Request contains an invalid "
       "argument. (API key: [redacted])"},
      {"#mock status=404 echokey", "NOT_FOUND: Requested entity was not found. (API key: [redacted])"},
      {"#mock status=429 echokey", "RESOURCE_EXHAUSTED: You exceeded your current quota"},
      {"#mock chunks=2 errorevent echokey",
       "Failed to get response: model API error: 503 UNAVAILABLE: The model is overloaded. (API key: [redacted])"},
  };
  std::string answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive);
    const HttpResponse r = PostJSON(port, "/tutor/chat", ChatBody(std::string("key?\n") + c.directive));
    EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.body;
    EXPECT_NE(r.body.find("data: {\"error\":"), std::string::npos) << r.body;
    answers += r.body;
    EXPECT_TRUE(service->WaitForStdout(c.record)) << service->Stdout();
  }
  const std::string out = service->Stdout();
  EXPECT_EQ(Count(out, "(API key: [redacted])"), static_cast<int>(std::size(cases))) << out;
  ExpectNoKey(kKey, {{"standard output", out}, {"standard error", service->Stderr()}, {"the chat answers", answers}},
              dir_.path());
}

std::string DebugModeBinary() {
  return std::filesystem::path(BRINMOOR_BIN).parent_path().string() + "/brinmoor-debugmode";
}

INSTANTIATE_TEST_SUITE_P(Modes, Secrets,
                         ::testing::Values(Mode{"release", BRINMOOR_BIN, std::nullopt},
                                           Mode{"debug", DebugModeBinary(), "debug"}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// The outbound proxy's password goes to the proxy, in its Basic credentials,
// and nowhere else: not in a log record of the proxy's refusal, nor in an
// audit line.
TEST(ProxySecrets, CredentialsReachTheProxyAndNoRecord) {
  std::mutex mu;
  std::vector<std::string> heads;
  ScriptedServer proxy([&](Peer& peer, int) {
    const std::string head = peer.ReadRequest();
    {
      std::lock_guard lock(mu);
      heads.push_back(head);
    }
    peer.Send("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  TempDir dir;
  dir.Write("agents/tutor/agent.json", R"({"id":"tutor","name":"Tutor"})");
  auto env = ServiceEnv("https://model.invalid");
  const std::string password = "pr0xy-SECRET-pa55";
  env["https_proxy"] = "http://relay:" + password + "@127.0.0.1:" + std::to_string(proxy.port());
  // One tunnel asked for, as the count of heads expects.
  env["BRINMOOR_MODEL_RETRIES"] = "0";
  Service service({"-agents", dir.path() + "/agents", "-msglog", dir.path() + "/logs", "-level", "dbg"}, env);
  ASSERT_TRUE(service.ok()) << service.process().Stdout();
  const HttpResponse r = PostJSON(service.port(), "/tutor/chat", ChatBody("through the proxy"));
  EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.body;
  ASSERT_TRUE(service.process().WaitForStdout("refused the tunnel: status 407")) << service.process().Stdout();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("CONNECT model.invalid:443 HTTP/1.1\r\n")) << heads[0];
    // "relay:pr0xy-SECRET-pa55" in Base64
    EXPECT_NE(heads[0].find("Proxy-Authorization: Basic cmVsYXk6cHIweHktU0VDUkVULXBhNTU=\r\n"), std::string::npos)
        << heads[0];
  }
  ExpectNoKey(password, {{"stdout", service.process().Stdout()}, {"stderr", service.process().Stderr()}}, dir.path());
  ExpectNoKey("cmVsYXk6cHIweHktU0VDUkVULXBhNTU=",
              {{"stdout", service.process().Stdout()}, {"stderr", service.process().Stderr()}}, dir.path());
}

}  // namespace
