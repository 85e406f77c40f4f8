// Faults at every step of an exchange, as errors and as exceptions, against
// the stand-in model: however the exchange ends, its ledger entry is closed
// (no open-exchanges gauge, limits place or registry entry left behind) and
// its outcome counted once; a failure while the reply is relayed ends the
// reply, not the exchange, which still sends its end and audits.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange_fixture.h"
#include "support/log_capture.h"
#include "support/mock_gemini.h"

namespace brinmoor::exchange {
namespace {

using namespace test_support;
using fixture::BrowserWriter;
using fixture::RunChat;
using fixture::TestService;
using fixture::WriteFault;

constexpr std::string_view kContent = "data: {\"content\"";
constexpr std::string_view kErrorEvent = "data: {\"error\"";
constexpr std::string_view kUsage = "data: {\"PromptTokenCount\"";
constexpr std::string_view kDone = "data: [DONE]";

WriteFault Fail(std::string_view prefix) { return {std::string(prefix), false}; }
WriteFault Throw(std::string_view prefix) { return {std::string(prefix), true}; }

TEST(ExchangeFaults, EveryWayOutClosesTheEntryAndCountsTheOutcomeOnce) {
  MockGemini mock({"--quiet"});
  ASSERT_TRUE(mock.ok());
  const std::string reply = "hello\n#mock chunks=3 delay=0";
  const std::string error_answer = "hello\n#mock status=500";
  const std::string cut = "hello\n#mock chunks=3 delay=0 cut";
  const std::string complete = R"(brinmoor_exchanges_total{outcome="complete"})";
  const std::string failed = R"(brinmoor_exchanges_total{outcome="failed"})";
  const std::string transport = R"(brinmoor_exchanges_total{outcome="transport_error"})";
  const std::string error500 = R"(brinmoor_exchanges_total{outcome="model_error",status="500"})";
  enum class Where { kService, kModelUnreachable, kAuditUnusable, kPlaceTaken };
  struct Case {
    const char* name;
    std::string text;
    std::optional<Step> throw_at;  // a probe throws there
    std::optional<WriteFault> write_fault;
    Where where;
    bool escapes;         // Chat throws
    std::string counted;  // the series of the one outcome counted
    bool audited;
  };
  const Where in = Where::kService;
  const Case cases[] = {
      // Errors. Refused: the one exchange counted is the one that held the place, ended as complete.
      {"admission refused", reply, {}, {}, Where::kPlaceTaken, false, complete, false},
      {"the model answers an error", error_answer, {}, {}, in, false, error500, true},
      {"the model cannot be reached", reply, {}, {}, Where::kModelUnreachable, false, transport, true},
      {"the reply breaks off", cut, {}, {}, in, false, transport, true},
      {"a content write fails", reply, {}, Fail(kContent), in, false, complete, true},
      {"the error event's write fails", error_answer, {}, Fail(kErrorEvent), in, false, error500, true},
      {"the usage write fails", reply, {}, Fail(kUsage), in, false, complete, true},
      {"the end marker's write fails", reply, {}, Fail(kDone), in, false, complete, true},
      {"the audit folder is a file", reply, {}, {}, Where::kAuditUnusable, false, complete, false},
      // Exceptions.
      {"throw once admitted", reply, Step::kAdmit, {}, in, true, failed, false},
      {"throw building the turns", reply, Step::kTurns, {}, in, true, failed, false},
      {"throw opening the stream", reply, Step::kOpenStream, {}, in, true, failed, false},
      {"throw relaying a chunk", reply, Step::kRelay, {}, in, false, failed, true},
      {"a content write throws", reply, {}, Throw(kContent), in, false, failed, true},
      {"the error event's write throws", error_answer, {}, Throw(kErrorEvent), in, true, failed, false},
      {"the usage write throws", reply, {}, Throw(kUsage), in, true, failed, false},
      {"the end marker's write throws", reply, {}, Throw(kDone), in, true, failed, false},
      {"throw ending", reply, Step::kEnd, {}, in, true, failed, false},
      {"throw auditing", reply, Step::kAudit, {}, in, true, failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture quiet(log::ERR);
    // One place in the process and per client: a place left taken shows.
    TestService service(c.where == Where::kModelUnreachable ? "http://127.0.0.1:1" : mock.BaseURL(),
                        {.max_exchanges = 1, .client_exchanges = 1});
    if (c.where == Where::kAuditUnusable) service.dir.Write("logs", "not a folder");
    if (c.throw_at) {
      service.context.probe = [at = *c.throw_at](Step step) {
        if (step == at) throw std::runtime_error("injected fault");
      };
    }
    Ledger& ledger = *service.context.ledger;
    asio::io_context io(1);
    std::optional<Ledger::Entry> taken;
    if (c.where == Where::kPlaceTaken) taken.emplace(std::move(*ledger.Begin("192.0.2.9", io.get_executor()).entry));

    BrowserWriter writer(c.write_fault);
    {
      ChatRequest req = service.Request(writer, c.text);
      const fixture::ChatEnd end = RunChat(req);
      EXPECT_FALSE(end.error);
      EXPECT_EQ(end.thrown != nullptr, c.escapes);
    }
    if (c.where == Where::kPlaceTaken) {
      ASSERT_TRUE(writer.Refused());
      EXPECT_EQ(writer.Refused()->status, 503);
      EXPECT_TRUE(writer.Written().empty());
      EXPECT_EQ(service.Figure(R"(brinmoor_chat_refusals_total{limit="busy"})"), 1);
      taken->End({Outcome::kComplete});
      taken.reset();
    }

    EXPECT_EQ(service.Figure("brinmoor_open_exchanges"), 0);
    EXPECT_EQ(ledger.Open(), 0u);
    EXPECT_EQ(ledger.limits().Open(), 0u);
    EXPECT_EQ(service.Total("brinmoor_exchanges_total"), 1);
    EXPECT_EQ(service.Figure(c.counted), 1);
    EXPECT_EQ(service.AuditLines().size(), c.audited ? 1u : 0u);
    EXPECT_EQ(service.Figure("brinmoor_audit_write_failures_total"), c.where == Where::kAuditUnusable ? 1 : 0);
    EXPECT_TRUE(ledger.Begin("192.0.2.1", io.get_executor()).entry) << "a place is still taken";
    // A stream that began ends with its end marker unless a throw cut it
    // short or a failed write showed the browser gone.
    const std::vector<std::string> written = writer.Written();
    if (!c.escapes && c.where != Where::kPlaceTaken &&
        !(c.write_fault && (c.write_fault->prefix == kDone || !c.write_fault->throws))) {
      ASSERT_FALSE(written.empty());
      EXPECT_EQ(written.back(), kDone);
    }
  }
}

TEST(ExchangeFaults, AFailureWhileRelayingEndsTheReplyAndTheExchangeStillAudits) {
  MockGemini mock({"--quiet"});
  ASSERT_TRUE(mock.ok());
  TestService service(mock.BaseURL());
  LogCapture logs;
  BrowserWriter writer(WriteFault{"data: {\"content\":\"c2p1", true});  // the second content event
  ChatRequest req = service.Request(writer, "hello\n#mock chunks=4 delay=0");
  const fixture::ChatEnd end = RunChat(req);
  EXPECT_FALSE(end.error);
  EXPECT_FALSE(end.thrown);  // nothing escaped the exchange

  const std::vector<std::string> written = writer.Written();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0], "data: {\"content\":\"c1p1 \"}\n\n");
  // The page learns that the reply stopped short, in words without the fault's detail.
  EXPECT_EQ(written[1],
            "data: {\"error\":{\"status\":0,\"message\":\"the service failed while relaying the reply\"}}\n\n");
  EXPECT_TRUE(written[2].starts_with("data: {\"PromptTokenCount\":12")) << written[2];
  EXPECT_EQ(written[3], "data: [DONE]");
  const std::vector<std::string> audit = service.AuditLines();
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
}  // namespace brinmoor::exchange
