// Two instances of the service behind a real nginx (nginx.conf.in) as reverse
// proxy and load balancer: the audit lines carry the client's address, not
// nginx's; event streams pass unbuffered; and when one instance stops, it
// finishes the streams it holds while new exchanges go to the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <sstream>
#include <thread>

#include "support/chat_load.h"
#include "support/deploy_support.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/require_tool.h"
#include "support/wait.h"

namespace {

using namespace test_support;

class BehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string nginx = "/usr/sbin/nginx";
    REQUIRE_TOOL(nginx);
    dir_.Write("agents/tutor/agent.json", R"({"id":"tutor","name":"Tutor"})");
    dir_.Write("agents/tutor/initial_prompt.txt", "Greet me.");
    mock_ = std::make_unique<MockGemini>(std::vector<std::string>{"--script", "chunks=2 delay=0", "--quiet"});
    ASSERT_TRUE(mock_->ok());
    auto env = ServiceEnv(mock_->BaseURL());
    env["TRUSTED_PROXIES"] = "127.0.0.1";
    for (const char* name : {"a", "b"}) {
      instances_.push_back(std::make_unique<Service>(
          std::vector<std::string>{"-agents", dir_.path() + "/agents", "-msglog", Audit(name), "-level", "inf"}, env));
      ASSERT_TRUE(instances_.back()->ok());
    }

    const std::string prefix = dir_.Mkdir("nginx");
    nginx_ = StartOnFreePort(
        [&](int port) {
          const std::string conf = dir_.Write(
              "nginx/nginx.conf", Fill(Template("nginx.conf.in"), {
                                                                      {"PREFIX", prefix},
                                                                      {"LISTEN", std::to_string(port)},
                                                                      {"PORT_A", std::to_string(instances_[0]->port())},
                                                                      {"PORT_B", std::to_string(instances_[1]->port())},
                                                                  }));
          Process::Options o;
          o.args = {nginx, "-p", prefix, "-c", conf, "-e", prefix + "/error.log"};
          return std::make_unique<Process>(std::move(o));
        },
        &port_);
    ASSERT_NE(nginx_, nullptr) << ReadFile(prefix + "/error.log");
  }

  std::string Audit(const std::string& instance) const { return dir_.path() + "/audit-" + instance; }
  std::vector<std::string> AuditLines(const std::string& instance) const {
    return FileLines(Audit(instance) + "/tutor.ndjson");
  }
  size_t AllLines() const { return AuditLines("a").size() + AuditLines("b").size(); }
  // The audit record whose user message is `text`, from either instance.
  boost::json::value Record(const std::string& text) const {
    for (const char* instance : {"a", "b"}) {
      for (const std::string& line : AuditLines(instance)) {
        boost::json::value v = boost::json::parse(line);
        if (v.at("userMsg").as_string() == text) return v;
      }
    }
    return nullptr;
  }

  TempDir dir_;
  std::unique_ptr<MockGemini> mock_;
  std::vector<std::unique_ptr<Service>> instances_;
  std::unique_ptr<Process> nginx_;
  int port_ = 0;
};

TEST_F(BehindNginx, AuditLinesCarryTheClientsAddress) {
  struct Case {
    const char* name;
    std::string source;         // the client's own address
    std::string forwarded_for;  // the header the client sends; empty: none
    std::string client_ip;      // what the audit line must say
  };
  const Case cases[] = {
      {"a client without forwarding header", "127.0.0.2", "", "127.0.0.2"},
      {"a client that forges the header", "127.0.0.3", "198.51.100.66", "127.0.0.3"},
      // A trusted hop before nginx (as a front proxy would be) passes the
      // address it saw on.
      {"a trusted front proxy", "127.0.0.1", "203.0.113.9", "203.0.113.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("from ") + c.name;
    const std::string header = c.forwarded_for.empty() ? "" : "X-Forwarded-For: " + c.forwarded_for + "\r\n";
    const Received r = ExchangeFrom(c.source, port_, ChatRequest("tutor", ChatBody(text), header));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.body;
    const boost::json::value record = Record(text);
    ASSERT_TRUE(record.is_object()) << "no audit line for " << text;
    EXPECT_EQ(record.at("clientIP").as_string(), c.client_ip);
    EXPECT_EQ(record.at("clientUserAgent").as_string(), "deploy-test");
  }
}

TEST_F(BehindNginx, EventStreamsPassUnbuffered) {
  // Each chunk's text is the time the model sent it, 250 ms apart: every
  // event must reach the client well before the next one is sent.
  const Received r =
      ExchangeFrom("127.0.0.2", port_, ChatRequest("tutor", ChatBody("stamps\n#mock chunks=6 delay=250 stamp")));
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(r.body.ends_with("data: [DONE]"));
  const std::string event = "data: {\"content\":\"";
  std::vector<long long> sent, arrived;
  for (size_t at = r.raw.find(event); at != std::string::npos; at = r.raw.find(event, at + 1)) {
    sent.push_back(std::stoll(r.raw.substr(at + event.size())));
    arrived.push_back(r.ArrivalOf(r.raw.find('}', at)));
  }
  ASSERT_EQ(sent.size(), 6u) << r.raw;
  EXPECT_LT(arrived.front(), sent.back()) << "the first event arrived after the last was sent";
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_LT(arrived[i] - sent[i], 200000)
        << "event " << i + 1 << " arrived " << (arrived[i] - sent[i]) / 1000 << " ms after it was sent";
  }
}

TEST_F(BehindNginx, StoppingOneInstanceSendsNewExchangesToTheOther) {
  // Both instances take their share while both run.
  for (int i = 0; i < 4; ++i) {
    const Received r = ExchangeFrom("127.0.0.2", port_, ChatRequest("tutor", ChatBody("both " + std::to_string(i))));
    EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.raw;
  }
  EXPECT_GE(AuditLines("a").size(), 1u);
  EXPECT_GE(AuditLines("b").size(), 1u);
  EXPECT_EQ(AllLines(), 4u);

  // Instance a stops (in order: nothing of it is open).
  instances_[0]->process().Signal(SIGTERM);
  EXPECT_EQ(instances_[0]->process().Wait(), 0);
  const size_t a_before = AuditLines("a").size();
  for (int i = 0; i < 6; ++i) {
    const Received r = ExchangeFrom("127.0.0.2", port_, ChatRequest("tutor", ChatBody("after " + std::to_string(i))));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.raw;
    EXPECT_TRUE(Record("after " + std::to_string(i)).is_object());
  }
  EXPECT_EQ(AuditLines("a").size(), a_before);
  EXPECT_EQ(AllLines(), 10u);
  // Pages too.
  EXPECT_EQ(Get(port_, "/tutor").status, 200);
}

// A rolling restart: the instance that stops finishes the streams it holds
// through nginx's open connections, while new exchanges go to the other.
TEST_F(BehindNginx, AnInstanceThatStopsFinishesItsStreamsWhileNewExchangesGoToTheOther) {
  // The first two exchanges of a fresh nginx go one to each instance.
  std::vector<Received> long_ones(2);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      long_ones[i] =
          ExchangeFrom("127.0.0.2", port_,
                       ChatRequest("tutor", ChatBody("long " + std::to_string(i) + "\n#mock chunks=10 delay=300")),
                       std::chrono::seconds(120));
    });
  }
  WaitUntil([&] { return mock_->Recorded().size() >= 2; }, std::chrono::seconds(30));
  ASSERT_EQ(mock_->Recorded().size(), 2u);

  instances_[0]->process().Signal(SIGTERM);
  ASSERT_TRUE(instances_[0]->process().WaitForStdout("SIGTERM: stopping; 1 exchanges open"))
      << instances_[0]->process().Stdout();
  for (int i = 0; i < 4; ++i) {
    const Received r =
        ExchangeFrom("127.0.0.2", port_, ChatRequest("tutor", ChatBody("meanwhile " + std::to_string(i))));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.raw;
  }
  for (std::thread& t : readers) t.join();
  for (const Received& r : long_ones) {
    EXPECT_EQ(r.status, 200) << r.raw;
    int events = 0;
    for (size_t at = r.body.find("data: {\"content\""); at != std::string::npos;
         at = r.body.find("data: {\"content\"", at + 1)) {
      ++events;
    }
    EXPECT_EQ(events, 10) << r.body;
    EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.raw;
  }
  EXPECT_EQ(instances_[0]->process().Wait(std::chrono::seconds(60)), 0);
  // Instance a audited its long stream and nothing after it.
  ASSERT_EQ(AuditLines("a").size(), 1u);
  EXPECT_TRUE(boost::json::parse(AuditLines("a")[0]).at("userMsg").as_string().starts_with("long "));
  EXPECT_EQ(AuditLines("b").size(), 5u);
}

}  // namespace
