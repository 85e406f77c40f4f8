// The framework wired into the log as the service does it: debug messages as
// WRN records under "web", access lines as INF records under "http".
#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "http/mode.h"
#include "http/recovery.h"
#include "server/web_log.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace {

using namespace test_support;
namespace log = brinmoor::log;

// The records under `tag`, in the order they came.
std::vector<std::string> OfTag(const std::vector<std::string>& records, std::string_view tag) {
  const std::string marker = std::string("m") + std::string(tag) + "\x1b[0m] ";
  std::vector<std::string> out;
  for (const std::string& r : records) {
    if (r.find(marker) != std::string::npos) out.push_back(r);
  }
  return out;
}

// Records of different tags come from different threads (the access lines
// from the line writer's reader), so only each tag's own order is defined;
// and an access line may be written after its answer has gone out, so the
// two requests' lines may come in either order.
TEST(SetupWeb, DebugMessagesAndAccessLinesBecomeRecords) {
  LogCapture sink;
  log::Setup(log::DBG);

  brinmoor::server::SetupWeb1();
  {
    TestServer server([](http::Engine& e) {
      e.Use(http::RecoveryWithWriter(std::make_shared<RecordSink>()));
      brinmoor::server::SetupWeb2(e);
      e.GET("/:agentID", "handleWithRendenedTemplate", [](http::Context& c) -> boost::asio::awaitable<void> {
        if (c.Param("agentID") == "err") c.AddError("oops");
        co_return;
      });
    });
    EXPECT_EQ(Exchange(server.port(), GetRequest("/tutor?x=1", "User-Agent: probe/1\r\n")).status, 200);
    EXPECT_EQ(Exchange(server.port(), GetRequest("/err")).status, 200);
    WaitUntil(
        [&] {
          const auto records = sink.Writes();
          return OfTag(records, "web").size() >= 3 && OfTag(records, "http").size() >= 3;
        },
        std::chrono::seconds(10));
  }
  http::SetDebugPrintHook(nullptr);
  http::SetDefaultWriter(brinmoor::StdoutSink());

  const std::string web = R"(\S+ \x1b\[01;33mWRN\x1b\[0m - \[\x1b\[01;35mweb\x1b\[0m\] )";
  const std::string http = R"(\S+ \x1b\[01;32mINF\x1b\[0m - \[\x1b\[01;32mhttp\x1b\[0m\] )";
  const std::vector<std::string> expected_web = {
      web + R"(\[WARNING\] Running in "debug" mode.*\n)",
      web + R"(GET    /:agentID                 --> handleWithRendenedTemplate \(3 handlers\)\n)",
      web + R"(Listening and serving HTTP on 127\.0\.0\.1:0\n)",
  };
  const std::string tutor_line =
      http +
      R"(127\.0\.0\.1       \x1b\[01;32m200\x1b\[0m GET    /tutor\?x=1 t=\d+(\.\d+)?(ns|µs|ms) ua=probe/1 msg=\n)";
  // One write, so its two lines come one after the other.
  const std::vector<std::string> err_lines = {
      http + R"(127\.0\.0\.1       \x1b\[01;32m200\x1b\[0m GET    /err t=\S+ ua= msg=Error #01: oops\n)",
      http + R"(\n)",  // the error text ends in its own line feed
  };

  const std::vector<std::string> records = sink.Writes();
  const std::vector<std::string> web_records = OfTag(records, "web");
  std::vector<std::string> http_records = OfTag(records, "http");
  EXPECT_EQ(records.size(), web_records.size() + http_records.size()) << "a record of another tag";

  ASSERT_EQ(web_records.size(), expected_web.size());
  for (size_t i = 0; i < expected_web.size(); ++i) {
    EXPECT_TRUE(std::regex_match(web_records[i], std::regex(expected_web[i]))) << web_records[i];
  }

  // The two access lines in either order, each whole.
  ASSERT_EQ(http_records.size(), 1 + err_lines.size());
  const std::regex tutor(tutor_line);
  const auto at = std::find_if(http_records.begin(), http_records.end(),
                               [&](const std::string& r) { return std::regex_match(r, tutor); });
  ASSERT_NE(at, http_records.end()) << "no access line for /tutor";
  http_records.erase(at);
  for (size_t i = 0; i < err_lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(http_records[i], std::regex(err_lines[i]))) << http_records[i];
  }
}

}  // namespace
