// Chat exchanges that go wrong around the model's stream (each fault of the
// stream itself is a case of faults_test.cpp): an unreachable model, and a
// browser that leaves or reads slowly, which does not cut the exchange short.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/service_fixture.h"
#include "support/wait.h"

namespace {

namespace json = boost::json;
using namespace test_support;
using namespace std::chrono_literals;

constexpr std::string_view kDone = "data: [DONE]";
constexpr std::string_view kZeroUsage =
    "data: {\"PromptTokenCount\":0,\"CachedContentTokenCount\":0,\"CandidatesTokenCount\":0,\"TotalTokenCount\":0}"
    "\n\n";

// A client that has posted `body` to the tutor; unconnected when that failed.
std::unique_ptr<RawClient> OpenChat(int port, const std::string& body, int receive_buffer = 0) {
  auto client = std::make_unique<RawClient>(port, RawClient::Options{.receive_buffer = receive_buffer});
  const bool sent = client->Send(
      "POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  if (!sent) client->Close();
  return client;
}

class ChatFailure : public ServiceFixture {
 protected:
  void Start(std::map<std::string, std::optional<std::string>> env_extra = {},
             std::vector<std::string> service_args = {}) {
    WriteAgent("tutor", "Tutor");
    dir_.Write("agents/tutor/initial_prompt.txt", "Greet me.");
    ServiceFixture::Start({.env = env_extra, .args = service_args});
  }

  HttpResponse Chat(const std::string& last) { return PostJSON(port(), "/tutor/chat", ChatBody(last)); }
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

// A browser that leaves mid-reply is one WRN record, not an error per piece
// of the reply left; the reply is still read and audited whole.
TEST_F(ChatFailure, BrowserLeavingMidStreamStillGetsTheWholeReplyAudited) {
  Start();
  const std::unique_ptr<RawClient> browser = OpenChat(port(), ChatBody("#mock chunks=10 delay=100"));
  ASSERT_TRUE(browser->connected());
  ASSERT_TRUE(browser->ReadFor("data: {\"content\"")) << browser->received();
  browser->Reset();  // leave with a reset, as a closed tab does

  ASSERT_TRUE(WaitForAuditLines(1)) << Log();
  const std::vector<std::string> lines = AuditLines();
  json::value v = json::parse(lines[0]);
  EXPECT_EQ(v.at("modelMsg").as_string(), "c1p1 c2p1 c3p1 c4p1 c5p1 c6p1 c7p1 c8p1 c9p1 c10p1 ");
  EXPECT_EQ(v.at("usage").at("TotalTokenCount"), 42);
  const std::string log = Log();
  const std::string plain = WithoutColours(log);
  EXPECT_EQ(Count(plain, "WRN - [server/ai] The browser has gone ("), 1) << log;
  EXPECT_EQ(Count(plain, "ERR - [server/ai]"), 0) << log;
  EXPECT_EQ(Count(log, "Failed to write"), 0) << log;
  EXPECT_EQ(Count(log, "Failed to get response: "), 0) << log;
}

TEST_F(ChatFailure, SlowBrowserGetsEveryEventInOrder) {
  // A long reply to a reader that waits before reading, through a small
  // receive window: the model's stream is held back meanwhile, not dropped.
  Start({}, {"-level", "inf"});
  const std::unique_ptr<RawClient> browser = OpenChat(port(), ChatBody("#mock events=30000 interval=0"), 4096);
  ASSERT_TRUE(browser->connected());
  std::this_thread::sleep_for(1500ms);
  const std::string raw = browser->ReadAll(120s);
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
