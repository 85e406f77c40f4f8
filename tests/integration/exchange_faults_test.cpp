// A failure thrown while an exchange relays its reply, injected by the
// browser's side of the exchange, against the stand-in model: it ends the
// reply, not the exchange, which still sends its end and audits what it had.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "gemini/client.h"
#include "net/client.h"
#include "server/chat_request.h"
#include "support/chat_load.h"
#include "support/log_capture.h"
#include "support/mock_gemini.h"
#include "support/process.h"

namespace {

namespace asio = boost::asio;
using namespace brinmoor;
using namespace test_support;

// Throws at its `throw_at`th write (1-based); records every write.
class FaultyWriter final : public server::ResponseWriter {
 public:
  explicit FaultyWriter(int throw_at) : throw_at_(throw_at) {}
  asio::awaitable<Error> Write(std::string_view bytes) override {
    if (++writes_ == throw_at_) throw std::runtime_error("injected fault\nsecond line");
    written.emplace_back(bytes);
    co_return Error();
  }
  asio::awaitable<void> Flush() override { co_return; }
  std::vector<std::string> written;

 private:
  int throw_at_;
  int writes_ = 0;
};

TEST(ExchangeFaults, AFailureWhileRelayingEndsTheReplyAndTheExchangeStillAudits) {
  MockGemini mock({"--script", "chunks=4 delay=0", "--quiet"});
  ASSERT_TRUE(mock.ok());
  auto http = net::Client::New({});
  ASSERT_TRUE(http.ok());
  gemini::ModelApiOptions options;
  options.BaseURL = mock.BaseURL();
  options.ApiKey = "test-key";
  auto api = gemini::ModelApi::New(*http, options);
  ASSERT_TRUE(api.ok());

  TempDir dir;
  LogCapture logs;
  FaultyWriter writer(2);  // the second content event
  server::ChatRequest req;
  req.Messages = {{"user", "hello"}};
  req.Agent.AgentID = "tutor";
  req.Writer = &writer;
  req.LogPath = dir.path();
  req.Api = api->get();
  req.ModelName = "gemini-test";

  asio::io_context io(1);
  auto done = asio::co_spawn(io, req.Chat(), asio::use_future);
  io.run();
  const Error err = done.get();  // nothing escaped the exchange
  EXPECT_FALSE(err);

  ASSERT_EQ(writer.written.size(), 4u);
  EXPECT_EQ(writer.written[0], "data: {\"content\":\"c1p1 \"}\n\n");
  // The page learns that the reply stopped short, in words without the fault's detail.
  EXPECT_EQ(writer.written[1],
            "data: {\"error\":{\"status\":0,\"message\":\"the service failed while relaying the reply\"}}\n\n");
  EXPECT_TRUE(writer.written[2].starts_with("data: {\"PromptTokenCount\":12")) << writer.written[2];
  EXPECT_EQ(writer.written[3], "data: [DONE]");
  const std::vector<std::string> audit = FileLines(dir.path() + "/tutor.ndjson");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_NE(audit[0].find("\"modelMsg\":\"c1p1 c2p1 \""), std::string::npos) << audit[0];
  int reports = 0;
  for (const std::string& r : logs.Lines()) {
    if (r.starts_with("ERR - [server/ai] Failed to get response: injected fault")) {
      ++reports;
      EXPECT_EQ(r, "ERR - [server/ai] Failed to get response: injected fault\\nsecond line");
    }
  }
  EXPECT_EQ(reports, 1);
}

}  // namespace
