// Chat exchanges that go wrong around the model's stream (each fault of the
// stream itself is a case of faults_test.cpp): an unreachable model, and a
// browser that leaves or reads slowly, which does not cut the exchange short.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/wait.h"

namespace {

namespace json = boost::json;
using namespace test_support;
using namespace std::chrono_literals;

constexpr std::string_view kDone = "data: [DONE]";
constexpr std::string_view kZeroUsage =
    "data: {\"PromptTokenCount\":0,\"CachedContentTokenCount\":0,\"CandidatesTokenCount\":0,\"TotalTokenCount\":0}"
    "\n\n";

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
  const std::string req =
      "POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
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
  HttpResponse Chat(const std::string& last) { return PostJSON(service_->port(), "/tutor/chat", ChatBody(last)); }
  std::vector<std::string> AuditLines() { return FileLines(logs() + "/tutor.ndjson"); }
  // Waits until the audit file holds `n` lines.
  bool WaitForAuditLines(size_t n, std::chrono::seconds timeout = 20s) {
    return WaitUntil([&] { return AuditLines().size() >= n; }, timeout);
  }

  TempDir dir_;
  std::unique_ptr<MockGemini> mock_;
  std::unique_ptr<Service> service_;
};

TEST_F(ChatFailure, UnreachableModel) {
  const ReservedPort reserved;
  const int port = reserved.port();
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
  const int fd = OpenChat(service_->port(), ChatBody("#mock chunks=10 delay=100"));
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
  const int fd = OpenChat(service_->port(), ChatBody("#mock events=30000 interval=0"), 4096);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(1500ms);
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  const HttpResponse r = ParseResponse(raw);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with(kDone));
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
