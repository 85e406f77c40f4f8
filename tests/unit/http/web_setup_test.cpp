// The framework wired into the log as the service does it: debug messages as
// WRN records under "web", access lines as INF records under "http".
#include <regex>

#include <gtest/gtest.h>

#include "http/recovery.h"
#include "log/web.h"
#include "test_server.h"

namespace {

using namespace http_test;
namespace log = brinmoor::log;

// Keeps each Write as one record. The lock is needed because server threads write while the test
// thread polls.
class RecordSink final : public log::Sink {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(bytes);
  }
  std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

TEST(SetupWeb, DebugMessagesAndAccessLinesBecomeRecords) {
  log::Logger& logger = log::DefaultLogger();
  RecordSink sink;
  // The default logger is shared by the whole process, so its writer is saved here and put back at
  // the end, before the local sink dies.
  log::Sink* saved = logger.Writer;
  logger.Writer = &sink;
  log::Setup(log::DBG);

  log::SetupWeb1();
  {
    // The server lives in an inner scope: its destructor stops the engine and joins the thread, so
    // the hooks below are reset with no request still running.
    TestServer server([](http::Engine& e) {
      e.Use(http::RecoveryWithWriter(std::make_shared<CaptureOutput>()));
      log::SetupWeb2(e);
      e.GET("/:agentID", "handleWithRendenedTemplate", [](http::Context& c) -> boost::asio::awaitable<void> {
        // An added error leaves the status at 200 and only shows up in the access line.
        if (c.Param("agentID") == "err") c.AddError("oops");
        co_return;
      });
    });
    EXPECT_EQ(Fetch(server.port(), Get("/tutor?x=1", "User-Agent: probe/1\r\n")).status, 200);
    EXPECT_EQ(Fetch(server.port(), Get("/err")).status, 200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // An access line may arrive after the client has its response, so this waits for all six
    // records: three from startup, one for /tutor and two for /err.
    while (sink.records().size() < 6 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  http::SetDebugPrintHook(nullptr);
  http::SetDefaultWriter(http::StdoutOutput());
  logger.Writer = saved;

  const std::string web = R"(\S+ \x1b\[01;33mWRN\x1b\[0m - \[\x1b\[01;35mweb\x1b\[0m\] )";
  const std::string http = R"(\S+ \x1b\[01;32mINF\x1b\[0m - \[\x1b\[01;32mhttp\x1b\[0m\] )";
  // regex_match must cover a whole record, so stray text before or after fails too.
  const std::vector<std::string> expected = {
      web + R"(\[WARNING\] Running in "debug" mode.*\n)",
      web + R"(GET    /:agentID                 --> handleWithRendenedTemplate \(3 handlers\)\n)",
      web + R"(Listening and serving HTTP on 127\.0\.0\.1:0\n)",
      http + R"(127\.0\.0\.1       \x1b\[01;32m200\x1b\[0m GET    /tutor\?x=1 t=\d+(\.\d+)?(ns|µs|ms) ua=probe/1 msg=\n)",
      http + R"(127\.0\.0\.1       \x1b\[01;32m200\x1b\[0m GET    /err t=\S+ ua= msg=Error #01: oops\n)",
      http + R"(\n)",  // the error text ends in its own line feed
  };
  const auto records = sink.records();
  // Stops here on a wrong count, since the loop indexes both lists.
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(records[i], std::regex(expected[i]))) << records[i];
  }
}

}  // namespace
