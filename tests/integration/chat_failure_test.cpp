// Chat exchanges that go wrong: every way the model's stream can fail ends
// the answer with the usage event and "data: [DONE]", leaves an audit line
// and leaves the service serving; a browser that leaves or reads slowly does
// not cut the exchange short.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"

namespace {

namespace json = boost::json;
using namespace test_support;
using namespace std::chrono_literals;

constexpr std::string_view kDone = "data: [DONE]";
constexpr std::string_view kZeroUsage =
    "data: {\"PromptTokenCount\":0,\"CachedContentTokenCount\":0,\"CandidatesTokenCount\":0,\"TotalTokenCount\":0}"
    "\n\n";

std::string Messages(const std::string& last) {
  return json::serialize(json::array{json::object{{"role", "user"}, {"content", last}}});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The error event the page is sent, "" for none.
std::string ErrorEvent(int status, const std::string& message) {
  return "data: {\"error\":{\"status\":" + std::to_string(status) + ",\"message\":\"" + message + "\"}}\n\n";
}

// The level names ("DBG", "ERR") of the log records in `log` that hold `what`.
std::vector<std::string> LevelsOf(const std::string& log, std::string_view what) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) == std::string::npos) continue;
    std::string plain;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        while (i < line.size() && line[i] != 'm') ++i;
        continue;
      }
      plain.push_back(line[i]);
    }
    // "<time> <level> - [<tag>] <text>"
    const size_t blank = plain.find(' ');
    out.push_back(plain.substr(blank + 1, plain.find(' ', blank + 1) - blank - 1));
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Connects to the service, posts `body` to the tutor, and gives the socket.
int OpenChat(int port, const std::string& body, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const std::string req = "POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

class ChatFailure : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::optional<std::string>> env_extra = {},
             std::vector<std::string> service_args = {}) {
    dir_.Write("agents/tutor/agent.json", R"({"id":"tutor","name":"Tutor"})");
    dir_.Write("agents/tutor/initial_prompt.txt", "Greet me.");
    mock_ = std::make_unique<MockGemini>(std::vector<std::string>{"--script", "delay=0", "--quiet"});
    ASSERT_TRUE(mock_->ok());
    auto env = ServiceEnv(mock_->BaseURL());
    for (auto& [k, v] : env_extra) env[k] = v;
    std::vector<std::string> args = {"-agents", dir_.path() + "/agents", "-msglog", logs()};
    args.insert(args.end(), service_args.begin(), service_args.end());
    service_ = std::make_unique<Service>(args, env);
    ASSERT_TRUE(service_->ok()) << service_->process().Stdout();
  }

  std::string logs() const { return dir_.path() + "/logs"; }
  std::string Log() { return service_->process().Stdout(); }
  HttpResponse Chat(const std::string& last) { return PostJSON(service_->port(), "/tutor/chat", Messages(last)); }
  std::vector<std::string> AuditLines() { return Lines(ReadFile(logs() + "/tutor.ndjson")); }
  // Waits until the audit file holds `n` lines.
  bool WaitForAuditLines(size_t n, std::chrono::seconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (AuditLines().size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<MockGemini> mock_;
  std::unique_ptr<Service> service_;
};

TEST_F(ChatFailure, EveryFailureEndsTheStreamAndLeavesAnAuditLine) {
  Start({{"BRINMOOR_UPSTREAM_STALL_SECONDS", "1"}, {"BRINMOOR_MAX_REPLY_BYTES", "1000"}});
  struct Case {
    const char* name;
    std::string directives;
    int content_events;
    std::string error;        // after "Failed to get response: "; empty: no such record
    std::string model_msg;    // the audit line's "modelMsg"
    std::string feedback;     // the audit line's "feedback"
    std::string error_event;  // the event right before the usage event; empty: none
    std::vector<std::string> feedback_nil;  // the levels of "Server response feedback is nil"
  };
  const std::string no_feedback = R"({"BlockReason":0,"SafetyRatings":null})";
  const std::vector<std::string> dbg = {"DBG"}, err = {"ERR"}, none = {};
  std::string letters;
  while (letters.size() < 1000) letters += "abcdefghijklmnopqrstuvwxyz";
  letters.resize(1000);
  const Case cases[] = {
      {"quota", "#mock status=429", 0, "model API answered status 429: RESOURCE_EXHAUSTED: ", "<no response>",
       no_feedback, ErrorEvent(429, "the model has too many requests; try again later"), dbg},
      {"overloaded", "#mock status=503", 0, "model API answered status 503: UNAVAILABLE: ", "<no response>",
       no_feedback, ErrorEvent(503, "the model is unavailable; try again later"), dbg},
      {"unknown model", "#mock status=404", 0,
       "model API answered status 404 for the model \"gemini-flash-latest\" (it does not exist or was retired; "
       "-model chooses another): NOT_FOUND: ",
       "<no response>",
       no_feedback, ErrorEvent(404, "the model was not found"), dbg},
      {"redirect", "#mock status=307", 0, "model API answered status 307, a redirect (not followed)",
       "<no response>", no_feedback, ErrorEvent(307, "the model answered in an unexpected form"), dbg},
      {"empty reply", "#mock nochunk", 0, "", "<no response>", no_feedback, "", dbg},
      {"blocked prompt", "#mock blockprompt=SAFETY", 0, "blocked: prompt: BlockReasonSafety", "<no response>",
       R"({"BlockReason":1,"SafetyRatings":[)", ErrorEvent(0, "the model declined to answer this message"), none},
      {"blocked candidate", "#mock chunks=3 finish=SAFETY", 2, "blocked: candidate: FinishReasonSafety",
       "c1p1 c2p1 ", no_feedback, ErrorEvent(0, "the model stopped its reply"), err},
      {"recitation", "#mock chunks=2 finish=RECITATION", 1, "blocked: candidate: FinishReasonRecitation", "c1p1 ",
       no_feedback, ErrorEvent(0, "the model stopped its reply"), err},
      {"malformed event", "#mock chunks=3 malformed", 1, "cannot read model reply", "c1p1 ", no_feedback,
       ErrorEvent(0, "the model's reply could not be read"), dbg},
      {"error event", "#mock chunks=3 errorevent", 1, "model API error: 503 UNAVAILABLE: The model is overloaded.",
       "c1p1 ", no_feedback, ErrorEvent(503, "the model is unavailable; try again later"), dbg},
      {"connection cut", "#mock chunks=3 cut", 1, "model API request failed: ", "c1p1 ", no_feedback,
       ErrorEvent(0, "the connection to the model failed"), dbg},
      {"stalled model", "#mock chunks=3 stall=15000", 1, "model API request failed: Operation too slow", "c1p1 ",
       no_feedback, ErrorEvent(0, "the model stopped answering"), dbg},
      {"reply past the bound", "#mock bigevent=2000", 1, "model API reply: longer than 1000 bytes", letters,
       no_feedback, ErrorEvent(0, "the reply was too long and was cut off"), dbg},
  };
  size_t lines = 0;
  for (const Case& c : cases) {
    const int errors_before = Count(Log(), "Failed to get response: ");
    const size_t log_before = Log().size();
    const HttpResponse r = Chat("question\n" + c.directives);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_TRUE(EndsWith(r.body, kDone)) << c.name << ": " << r.body;
    EXPECT_EQ(Count(r.body, "data: {\"content\""), c.content_events) << c.name << ": " << r.body;
    EXPECT_EQ(Count(r.body, "data: {\"PromptTokenCount\""), 1) << c.name;
    if (c.error_event.empty()) {
      EXPECT_EQ(Count(r.body, "data: {\"error\""), 0) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(Count(r.body, "data: {\"error\""), 1) << c.name << ": " << r.body;
      EXPECT_NE(r.body.find(c.error_event + "data: {\"PromptTokenCount\""), std::string::npos)
          << c.name << ": " << r.body;
    }
    EXPECT_EQ(LevelsOf(Log().substr(log_before), "Server response feedback is nil"), c.feedback_nil) << c.name;
    EXPECT_EQ(LevelsOf(Log().substr(log_before), "Failed to get response: "), c.error.empty() ? none : err)
        << c.name;
    const std::string log = Log();
    if (c.error.empty()) {
      EXPECT_EQ(Count(log, "Failed to get response: "), errors_before) << c.name;
    } else {
      EXPECT_EQ(Count(log, "Failed to get response: "), errors_before + 1) << c.name;
      EXPECT_NE(log.find("Failed to get response: " + c.error), std::string::npos) << c.name << "\n" << log;
    }
    const std::vector<std::string> audit = AuditLines();
    ASSERT_EQ(audit.size(), ++lines) << c.name;
    json::value v = json::parse(audit.back());
    EXPECT_EQ(v.at("modelMsg").as_string(), c.model_msg) << c.name;
    EXPECT_NE(audit.back().find("\"feedback\":" + c.feedback), std::string::npos) << c.name << ": " << audit.back();
  }
  // The key never shows in the log.
  EXPECT_EQ(Log().find("test-key-0123456789"), std::string::npos);
  // Still serving.
  const HttpResponse after = Chat("#mock chunks=2");
  EXPECT_EQ(Count(after.body, "data: {\"content\""), 2) << after.body;
  EXPECT_TRUE(EndsWith(after.body, kDone));
}

TEST_F(ChatFailure, UnreachableModel) {
  const int port = FreePort();
  Start({{"GOOGLE_AI_BASE_URL", "http://127.0.0.1:" + std::to_string(port)}});
  const HttpResponse r = Chat("hi");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ErrorEvent(0, "the connection to the model failed") + std::string(kZeroUsage) + std::string(kDone));
  const std::string log = Log();
  EXPECT_NE(log.find("Failed to get response: model API request failed: connect 127.0.0.1:" + std::to_string(port) +
                     ": connection refused"),
            std::string::npos)
      << log;
  EXPECT_EQ(LevelsOf(log, "Server response feedback is nil"), std::vector<std::string>{"DBG"});
  EXPECT_EQ(LevelsOf(log, "Server response usage is nil"), std::vector<std::string>{"ERR"});
  ASSERT_EQ(AuditLines().size(), 1u);
  EXPECT_NE(AuditLines()[0].find(R"("modelMsg":"\u003cno response\u003e")"), std::string::npos) << AuditLines()[0];
}

TEST_F(ChatFailure, BrowserLeavingMidStreamStillGetsTheWholeReplyAudited) {
  Start();
  const int fd = OpenChat(service_->port(), Messages("#mock chunks=10 delay=100"));
  ASSERT_GE(fd, 0);
  std::string got;
  char buf[4096];
  while (got.find("data: {\"content\"") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  linger reset{1, 0};  // leave with a reset, as a closed tab does
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);

  ASSERT_TRUE(WaitForAuditLines(1)) << Log();
  const std::vector<std::string> lines = AuditLines();
  json::value v = json::parse(lines[0]);
  EXPECT_EQ(v.at("modelMsg").as_string(), "c1p1 c2p1 c3p1 c4p1 c5p1 c6p1 c7p1 c8p1 c9p1 c10p1 ");
  EXPECT_EQ(v.at("usage").at("TotalTokenCount"), 42);
  const std::string log = Log();
  EXPECT_GE(Count(log, "Failed to write response: "), 7) << log;
  EXPECT_EQ(Count(log, "Failed to write usage data: "), 1) << log;
  EXPECT_EQ(Count(log, "Failed to write done message: "), 1) << log;
  EXPECT_EQ(Count(log, "Failed to get response: "), 0) << log;
}

TEST_F(ChatFailure, SlowBrowserGetsEveryEventInOrder) {
  // A long reply to a reader that waits before reading, through a small
  // receive window: the model's stream is held back meanwhile, not dropped.
  Start({}, {"-level", "inf"});
  const int fd = OpenChat(service_->port(), Messages("#mock events=30000 interval=0"), 4096);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(1500ms);
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  const HttpResponse r = ParseResponse(raw);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(EndsWith(r.body, kDone));
  ASSERT_TRUE(WaitForAuditLines(1));
  // The events, joined, are the model's whole text in order.
  std::string joined;
  int events = 0;
  for (size_t at = r.body.find("data: {\"content\":"); at != std::string::npos;
       at = r.body.find("data: {\"content\":", at + 1)) {
    const size_t end = r.body.find("}\n\n", at);
    ASSERT_NE(end, std::string::npos);
    json::value v = json::parse(std::string_view(r.body).substr(at + 6, end + 1 - (at + 6)));
    joined += std::string(v.at("content").as_string());
    ++events;
  }
  EXPECT_EQ(events, 30000);
  json::value audit = json::parse(AuditLines()[0]);
  EXPECT_EQ(audit.at("modelMsg").as_string(), joined);
  EXPECT_EQ(Count(Log(), "Failed to write"), 0) << Log();
  EXPECT_EQ(Count(Log(), "Failed to get response"), 0) << Log();
}

}  // namespace
