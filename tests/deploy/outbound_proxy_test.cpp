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
#include "support/service_fixture.h"

namespace {

using namespace test_support;

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// SetUp starts only the model. A test then starts the proxy, if it wants one, and the service
// last, because the proxy's configuration needs the model's port and the service's environment
// needs the proxy's.
class OutboundProxy : public ServiceFixture {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(kTinyproxy);
    WriteAgent("tutor", "Tutor");
    ASSERT_NO_FATAL_FAILURE(StartModel({.model_args = {"--script", "chunks=3 delay=0", "--quiet"}, .tls = true}));
    // https_proxy applies to https URLs only; with a plain http model the tests would say nothing
    // about the tunnel.
    ASSERT_EQ(mock_->BaseURL().rfind("https://", 0), 0u);
  }

  void StartProxy() {
    const std::string prefix = dir_.Mkdir("tinyproxy");
    // The port is known only inside the callback, so the configuration is written there, just
    // before the process that reads it.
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
          // With -d tinyproxy stays in the foreground, so the Process object holds the proxy
          // itself and not a parent that exits at once.
          o.args = {kTinyproxy, "-d", "-c", conf};
          return std::make_unique<Process>(std::move(o));
        },
        &proxy_port_);
    ASSERT_NE(proxy_, nullptr) << ReadFile(prefix + "/tinyproxy.log");
  }

  // The service with its model reached through the proxy on `proxy_port`.
  void StartService(int proxy_port) {
    ServiceFixture::StartService({.env = {{"https_proxy", "http://127.0.0.1:" + std::to_string(proxy_port)},
                                          {"no_proxy", std::nullopt},
                                          {"NO_PROXY", std::nullopt},
                                          {"BRINMOOR_CA_FILE", mock_->CertFile()}}});
  }

  int proxy_port_ = 0;
  std::unique_ptr<Process> proxy_;
};

TEST_F(OutboundProxy, ExchangesGoThroughTheProxyOverTls) {
  StartProxy();
  StartService(proxy_port_);
  const HttpResponse r = PostJSON(port(), "/tutor/chat", ChatBody("through the proxy"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.body;
  EXPECT_NE(r.body.find(R"(data: {"content":"c3p1 "})"), std::string::npos) << r.body;

  // The proxy opened the tunnel to the model, and the model got the request.
  const std::string proxy_log = ReadFile(dir_.path() + "/tinyproxy/tinyproxy.log");
  // The model is on loopback and could be reached directly, so a good answer alone does not show
  // that the proxy was used; its log line does.
  EXPECT_NE(proxy_log.find("CONNECT 127.0.0.1:" + std::to_string(mock_->port())), std::string::npos) << proxy_log;
  const auto recorded = mock_->Recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].at("keyOk").as_bool());
  EXPECT_EQ(Log().find("Failed to get response"), std::string::npos);
}

TEST_F(OutboundProxy, AProxyThatIsDownFailsTheExchangeRatherThanBypassingIt) {
  // Must live until the exchange is over: it holds the port so that no other process starts
  // listening there.
  const ReservedPort reserved;
  const int closed = reserved.port();
  StartService(closed);
  const HttpResponse r = PostJSON(port(), "/tutor/chat", ChatBody("no proxy there"));
  EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << r.body;
  EXPECT_EQ(r.body.find("data: {\"content\""), std::string::npos) << r.body;
  // The model is running all the while, so an empty record means that the service did not fall
  // back to a direct connection.
  EXPECT_TRUE(mock_->Recorded().empty());
  const std::string out = Log();
  EXPECT_NE(out.find("Failed to get response: model API request failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("connect proxy 127.0.0.1:" + std::to_string(closed) + ": connection refused"), std::string::npos)
      << out;
}

}  // namespace
