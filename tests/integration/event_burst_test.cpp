// Events that the model sends together reach the browser together: the real
// service against a scripted model that puts several events in one piece of
// its body. The browser gets the same events, in order, byte for byte; the
// events of one piece travel in one chunk of the answer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/raw_client.h"
#include "support/scripted_server.h"
#include "support/service_fixture.h"

namespace {

using namespace test_support;

// One HTTP chunk holding `events` whole.
std::string HttpChunk(const std::string& events) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", events.size());
  return size + events + "\r\n";
}

std::string ModelEvent(const std::string& text) {
  return R"(data: {"candidates":[{"content":{"parts":[{"text":")" + text +
         R"("}],"role":"model"},"index":0}]})"
         "\n\n";
}

std::string BrowserEvent(const std::string& text) { return "data: {\"content\":\"" + text + "\"}\n\n"; }

// Holds the scripted model back until the test opens it; opened at the
// latest when the test ends, so that a failed case never leaves the model's
// thread waiting.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

class BurstRelay : public ServiceFixture {};

TEST_F(BurstRelay, EventsThatArriveTogetherGoOutInOneChunkInOrder) {
  Gate first_burst_read;
  ScriptedServer model([&](Peer& peer, int) {
    if (peer.ReadRequest().empty()) return;
    peer.Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    peer.Send(HttpChunk(ModelEvent("c1") + ModelEvent("c2") + ModelEvent("c3")));
    first_burst_read.Wait();
    peer.Send(HttpChunk(ModelEvent("c4")));
    peer.Send("0\r\n\r\n");
  });
  const OpenOnExit release{first_burst_read};
  WriteAgent("tutor", "Tutor");
  Start({.model = false, .env = {{"GOOGLE_AI_BASE_URL", "http://127.0.0.1:" + std::to_string(model.port())}}});

  RawClient browser(port());
  const std::string body = ChatBody("hello");
  ASSERT_TRUE(
      browser.Send("POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Connection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(browser.ReadFor(BrowserEvent("c3"))) << browser.received();
  first_burst_read.Open();
  ASSERT_TRUE(browser.ReadToEnd()) << browser.received();

  const std::string usage =
      "data: {\"PromptTokenCount\":0,\"CachedContentTokenCount\":0,\"CandidatesTokenCount\":0,\"TotalTokenCount\":0}"
      "\n\n";
  EXPECT_EQ(ParseResponse(browser.received()).chunks,
            (std::vector<std::string>{BrowserEvent("c1") + BrowserEvent("c2") + BrowserEvent("c3"), BrowserEvent("c4"),
                                      usage, "data: [DONE]"}))
      << browser.received();
  ASSERT_TRUE(WaitForAuditLines(1));
  EXPECT_NE(AuditLines()[0].find(R"("modelMsg":"c1c2c3c4")"), std::string::npos) << AuditLines()[0];
}

// A browser that leaves after a burst: the next write fails at once on the
// socket, which is the browser gone, one WRN record in the transport's words;
// the reply is still read to its end and audited.
TEST_F(BurstRelay, AWriteToABrowserThatHasLeftIsOneRecord) {
  Gate browser_left;
  ScriptedServer model([&](Peer& peer, int) {
    if (peer.ReadRequest().empty()) return;
    peer.Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    peer.Send(HttpChunk(ModelEvent("c1") + ModelEvent("c2")));
    browser_left.Wait();
    peer.Send(HttpChunk(ModelEvent("c3")));
    peer.Send("0\r\n\r\n");
  });
  const OpenOnExit release{browser_left};
  WriteAgent("tutor", "Tutor");
  Start({.model = false, .env = {{"GOOGLE_AI_BASE_URL", "http://127.0.0.1:" + std::to_string(model.port())}}});

  RawClient browser(port());
  const std::string body = ChatBody("hello");
  ASSERT_TRUE(
      browser.Send("POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(browser.ReadFor(BrowserEvent("c2"))) << browser.received();
  browser.Reset();
  browser_left.Open();

  ASSERT_TRUE(WaitForAuditLines(1)) << Log();
  EXPECT_NE(AuditLines()[0].find(R"("modelMsg":"c1c2c3")"), std::string::npos) << AuditLines()[0];
  const std::string log = WithoutColours(Log());
  static const std::regex kGone(
      R"(WRN - \[server/ai\] The browser has gone \(write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: write: )"
      R"((connection reset by peer|broken pipe)\): the model's reply is read to its end, and no more written\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), kGone), std::sregex_iterator()), 1) << log;
  EXPECT_EQ(log.find("Failed to get response"), std::string::npos) << log;
}

}  // namespace
