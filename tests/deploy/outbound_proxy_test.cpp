// The model API reached through the outbound proxy named by https_proxy: a
// real tinyproxy (tinyproxy.conf.in) tunnels the TLS connection to the
// stand-in model, whose certificate the service trusts through
// BRINMOOR_CA_FILE.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/chat_load.h"
#include "support/deploy_support.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/require_tool.h"

namespace {

using namespace test_support;

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

class OutboundProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(kTinyproxy);
    dir_.Write("agents/tutor/agent.json", R"({"id":"tutor","name":"Tutor"})");
    mock_ = std::make_unique<MockGemini>(std::vector<std::string>{"--script", "chunks=3 delay=0", "--quiet"}, true);
    ASSERT_TRUE(mock_->ok());
    ASSERT_EQ(mock_->BaseURL().rfind("https://", 0), 0u);
  }

  void StartProxy() {
    const std::string prefix = dir_.Mkdir("tinyproxy");
    proxy_ = StartOnFreePort(
        [&](int port) {
          const std::string conf =
              dir_.Write("tinyproxy/tinyproxy.conf",
                         Fill(Template("tinyproxy.conf.in"), {
                                                                 {"PREFIX", prefix},
                                                                 {"PORT", std::to_string(port)},
                                                                 {"UPSTREAM_PORT", std::to_string(mock_->port())},
                                                             }));
          Process::Options o;
          o.args = {kTinyproxy, "-d", "-c", conf};
          return std::make_unique<Process>(std::move(o));
        },
        &proxy_port_);
    ASSERT_NE(proxy_, nullptr) << ReadFile(prefix + "/tinyproxy.log");
  }

  std::unique_ptr<Service> StartService(int proxy_port) {
    auto env = ServiceEnv(mock_->BaseURL());
    env["https_proxy"] = "http://127.0.0.1:" + std::to_string(proxy_port);
    env["no_proxy"] = std::nullopt;
    env["NO_PROXY"] = std::nullopt;
    env["BRINMOOR_CA_FILE"] = mock_->CertFile();
    auto service = std::make_unique<Service>(
        std::vector<std::string>{"-agents", dir_.path() + "/agents", "-msglog", dir_.path() + "/logs"}, env);
    EXPECT_TRUE(service->ok());
    return service;
  }

  TempDir dir_;
  std::unique_ptr<MockGemini> mock_;
  int proxy_port_ = 0;
  std::unique_ptr<Process> proxy_;
};

TEST_F(OutboundProxy, ExchangesGoThroughTheProxyOverTls) {
  StartProxy();
  auto service = StartService(proxy_port_);
  const HttpResponse r = PostJSON(service->port(), "/tutor/chat", ChatBody("through the proxy"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.body;
  EXPECT_NE(r.body.find(R"(data: {"content":"c3p1 "})"), std::string::npos) << r.body;

  // The proxy opened the tunnel to the model, and the model got the request.
  const std::string proxy_log = ReadFile(dir_.path() + "/tinyproxy/tinyproxy.log");
  EXPECT_NE(proxy_log.find("CONNECT 127.0.0.1:" + std::to_string(mock_->port())), std::string::npos) << proxy_log;
  const auto recorded = mock_->Recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].at("keyOk").as_bool());
  EXPECT_EQ(service->process().Stdout().find("Failed to get response"), std::string::npos);
}

TEST_F(OutboundProxy, AProxyThatIsDownFailsTheExchangeRatherThanBypassingIt) {
  const ReservedPort reserved;
  const int closed = reserved.port();
  auto service = StartService(closed);
  const HttpResponse r = PostJSON(service->port(), "/tutor/chat", ChatBody("no proxy there"));
  EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.body;
  EXPECT_EQ(r.body.find("data: {\"content\""), std::string::npos) << r.body;
  EXPECT_TRUE(mock_->Recorded().empty());
  const std::string out = service->process().Stdout();
  EXPECT_NE(out.find("Failed to get response: model API request failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("connect proxy 127.0.0.1:" + std::to_string(closed) + ": connection refused"), std::string::npos)
      << out;
}

}  // namespace
