// Faults of the model API, one exchange each against the stand-in model, in
// one table: the exchange logs exactly one "Failed to get response" record
// (beside the summary step's own records), the browser's stream still ends
// with the usage event and the end marker, the audit line is written and the
// service goes on serving. The same kinds, mixed and many at once, make the
// soak of faults_soak_test.cpp.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/service_fixture.h"

namespace {

using namespace test_support;

constexpr std::string_view kDone = "data: [DONE]";

// The records at ERR in `log`, without colour codes, time or level.
std::vector<std::string> ErrRecords(const std::string& log) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  std::vector<std::string> out;
  std::istringstream in(std::regex_replace(log, colour, ""));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(" ERR - ");
    if (at != std::string::npos) out.push_back(line.substr(at + 7));
  }
  return out;
}

struct FaultCase {
  const char* name;
  std::string directives;
  int content_events;
  std::string error;             // start of the text after "Failed to get response: "; empty: none expected
  std::string model_msg;         // the audit line's "modelMsg"
  size_t model_size = 0;         // when not 0: the size of "modelMsg" instead, which opens "abc...z"
  std::string feedback = {};     // when not empty: the start of the audit line's "feedback"
  std::string error_event = {};  // the event right before the usage event; empty: none
  // The level of "Server response feedback is nil": DBG for a reply that was
  // not blocked (the API sends feedback only with a block), ERR for a blocked
  // candidate; empty: no such record (a blocked prompt carries its feedback).
  std::string feedback_nil = "DBG";
  long stall_seconds = 30;  // the service's stall limit for this case
};

const std::string kNoFeedback = R"({"BlockReason":0,"SafetyRatings":null})";

// Every way the model's stream can fail, and the edges next to them. The
// stand-in model builds its 17 MB event in one piece and sends nothing
// meanwhile, a second or more on a busy machine, so only the stall cases run
// with the stall limit at 1 s.
const FaultCase kFaults[] = {
    {"internal error", "#mock status=500", 0, "model API answered status 500: INTERNAL: ", "<no response>", 0, "",
     ErrorEvent(500, "the model failed with an internal error; try again later")},
    {"quota", "#mock status=429", 0, "model API answered status 429: RESOURCE_EXHAUSTED: ", "<no response>", 0,
     kNoFeedback, ErrorEvent(429, "the model has too many requests; try again later")},
    {"overloaded", "#mock status=503", 0, "model API answered status 503: UNAVAILABLE: ", "<no response>", 0,
     kNoFeedback, ErrorEvent(503, "the model is unavailable; try again later")},
    {"unknown model", "#mock status=404", 0,
     "model API answered status 404 for the model \"gemini-flash-latest\" (it does not exist or was retired; "
     "-model chooses another): NOT_FOUND: ",
     "<no response>", 0, kNoFeedback, ErrorEvent(404, "the model was not found")},
    {"redirect", "#mock status=307", 0, "model API answered status 307, a redirect (not followed)", "<no response>", 0,
     kNoFeedback, ErrorEvent(307, "the model answered in an unexpected form")},
    // Replies without a single event: nothing failed, but the page is told.
    {"empty reply", "#mock nochunk", 0, "", "<no response>", 0, kNoFeedback, ErrorEvent(0, "the model gave no reply")},
    {"no content", "#mock status=204", 0, "", "<no response>", 0, kNoFeedback,
     ErrorEvent(0, "the model gave no reply")},
    {"stream closed with no event", "#mock nochunk close", 0, "", "<no response>", 0, kNoFeedback,
     ErrorEvent(0, "the model gave no reply")},
    {"blocked prompt", "#mock blockprompt=SAFETY", 0, "blocked: prompt: BlockReasonSafety", "<no response>", 0,
     R"({"BlockReason":1,"SafetyRatings":[)", ErrorEvent(0, "the model declined to answer this message"), ""},
    {"blocked candidate", "#mock chunks=3 finish=SAFETY", 2, "blocked: candidate: FinishReasonSafety", "c1p1 c2p1 ", 0,
     kNoFeedback, ErrorEvent(0, "the model stopped its reply"), "ERR"},
    {"recitation", "#mock chunks=2 finish=RECITATION", 1, "blocked: candidate: FinishReasonRecitation", "c1p1 ", 0,
     kNoFeedback, ErrorEvent(0, "the model stopped its reply"), "ERR"},
    {"malformed event", "#mock chunks=3 malformed", 1, "cannot read model reply", "c1p1 ", 0, kNoFeedback,
     ErrorEvent(0, "the model's reply could not be read")},
    {"error event", "#mock chunks=3 errorevent", 1, "model API error: 503 UNAVAILABLE: The model is overloaded.",
     "c1p1 ", 0, kNoFeedback, ErrorEvent(503, "the model is unavailable; try again later")},
    {"connection cut", "#mock chunks=3 cut", 1, "model API request failed: ", "c1p1 ", 0, kNoFeedback,
     ErrorEvent(0, "the connection to the model failed")},
    {"event beyond the reader's bound", "#mock bigevent=17000000", 0,
     "model API reply: event stream: ", "<no response>", 0, "", ErrorEvent(0, "the model's reply could not be read")},
    // Framing without end: the bound passed, the reply fails as unreadable.
    {"chunk extension without end", "#mock chunks=3 endlessext", 1,
     "model API reply: framing: chunk-size line longer than 4096 bytes", "c1p1 ", 0, kNoFeedback,
     ErrorEvent(0, "the model's reply could not be read")},
    {"trailer field without end", "#mock chunks=2 endlesstrailer", 2,
     "model API reply: framing: trailer section longer than the head limit", "c1p1 c2p1 ", 0, kNoFeedback,
     ErrorEvent(0, "the model's reply could not be read")},
    {"two million trailer fields", "#mock chunks=1 trailers=2000000", 1,
     "model API reply: framing: trailer section longer than the head limit", "c1p1 ", 0, kNoFeedback,
     ErrorEvent(0, "the model's reply could not be read")},
    // Interim answers come before the answer; a 101 is no answer to a chat.
    {"interim answers", "#mock chunks=2 interim=100,103", 2, "", "c1p1 c2p1 "},
    {"switching protocols", "#mock chunks=2 interim=101", 0,
     "model API answered status 101 with Content-Type \"\", not an event stream", "<no response>", 0, kNoFeedback,
     ErrorEvent(101, "the model answered in an unexpected form")},
    // A reply longer than the most an exchange keeps (4 MiB) is cut there.
    {"reply past the bound", "#mock bigevent=5000000", 1, "model API reply: longer than 4194304 bytes", "", 4194304,
     kNoFeedback, ErrorEvent(0, "the reply was too long and was cut off")},
    // Not faults, but the edges next to them: a large event within the
    // bound and a slow but live stream go through whole.
    {"event of 1.5 MiB", "#mock bigevent=1572864", 1, "", "", 1572864},
    {"slow drip under the stall timeout", "#mock text=slow drip=8", 1, "", "slow"},
    // Stalls against a stall limit of 1 s: the reply is cut after its first
    // chunk, not sat out.
    {"stall of 3 s", "#mock chunks=3 stall=3000", 1, "model API request failed: ", "c1p1 ", 0, "",
     ErrorEvent(0, "the model stopped answering"), "DBG", 1},
    {"stall of 15 s", "#mock chunks=3 stall=15000", 1, "model API request failed: Operation too slow", "c1p1 ", 0,
     kNoFeedback, ErrorEvent(0, "the model stopped answering"), "DBG", 1},
};

class ModelFaults : public ServiceFixture {
 protected:
  void SetUp() override {
    WriteWholeAgent(dir_, "tutor");
    StartModel();
  }

  // (Re)starts the service with a stall limit of `stall_seconds`.
  void StartService(long stall_seconds) {
    ServiceFixture::StartService({.env = {{"BRINMOOR_UPSTREAM_STALL_SECONDS", std::to_string(stall_seconds)}}});
  }

  void Check(const FaultCase& c, size_t& audited);
  void ExpectServing(size_t audited);
};

// Runs one exchange of `c` and checks what the client, the log and the audit
// file show of it; `audited` counts the audit lines so far.
void ModelFaults::Check(const FaultCase& c, size_t& audited) {
  SCOPED_TRACE(c.name);
  const size_t log_before = Log().size();
  const std::string question = std::string("question about ") + c.name + "\n" + c.directives;
  const HttpResponse r = PostJSON(service_->port(), "/tutor/chat", ChatBody(question));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with(kDone)) << r.body.substr(0, 400);
  EXPECT_EQ(Count(r.body, "data: {\"content\""), c.content_events) << r.body.substr(0, 400);
  EXPECT_EQ(Count(r.body, "data: {\"PromptTokenCount\""), 1);
  if (c.error_event.empty()) {
    EXPECT_EQ(Count(r.body, "data: {\"error\""), 0) << r.body.substr(0, 400);
  } else {
    EXPECT_EQ(Count(r.body, "data: {\"error\""), 1);
    EXPECT_NE(r.body.find(c.error_event + "data: {\"PromptTokenCount\""), std::string::npos) << r.body.substr(0, 400);
  }
  EXPECT_EQ(LevelsOf(Log().substr(log_before), "Server response feedback is nil"),
            c.feedback_nil.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.feedback_nil});

  // Records of this exchange only: exactly one read failure, and no ERR
  // record other than the summary step's.
  const std::vector<std::string> errs = ErrRecords(Log().substr(log_before));
  int failures = 0;
  for (const std::string& e : errs) {
    if (e.find("[server/ai] Failed to get response: ") != std::string::npos) {
      ++failures;
      EXPECT_NE(e.find("Failed to get response: " + c.error), std::string::npos) << e;
    } else {
      EXPECT_TRUE(e == "[server/ai] Server response feedback is nil" || e == "[server/ai] Server response usage is nil")
          << "unexpected ERR record: " << e;
    }
  }
  EXPECT_EQ(failures, c.error.empty() ? 0 : 1) << Log().substr(log_before);

  const std::vector<std::string> audit = AuditLines();
  ASSERT_EQ(audit.size(), ++audited);
  boost::json::value v = boost::json::parse(audit.back());
  EXPECT_EQ(v.at("userMsg").as_string(), question);
  const auto model = v.at("modelMsg").as_string();
  if (c.model_size != 0) {
    EXPECT_EQ(model.size(), c.model_size);
    EXPECT_EQ(std::string_view(model).substr(0, 26), "abcdefghijklmnopqrstuvwxyz");
  } else {
    EXPECT_EQ(model, c.model_msg);
  }
  if (!c.feedback.empty()) {
    EXPECT_NE(audit.back().find("\"feedback\":" + c.feedback), std::string::npos) << audit.back();
  }
  EXPECT_EQ(v.at("clientIP").as_string(), "127.0.0.1");
}

void ModelFaults::ExpectServing(size_t audited) {
  EXPECT_EQ(Get(service_->port(), "/tutor").status, 200);
  const HttpResponse after = PostJSON(service_->port(), "/tutor/chat", ChatBody("#mock chunks=2"));
  EXPECT_EQ(Count(after.body, "data: {\"content\""), 2) << after.body;
  EXPECT_TRUE(after.body.ends_with(kDone));
  EXPECT_EQ(AuditLines().size(), audited + 1);
}

TEST_F(ModelFaults, EachFaultLogsOneErrorEndsTheStreamAndIsAudited) {
  size_t audited = 0;
  for (const long stall_seconds : {30L, 1L}) {
    ASSERT_NO_FATAL_FAILURE(StartService(stall_seconds));
    for (const FaultCase& c : kFaults) {
      if (c.stall_seconds == stall_seconds) Check(c, audited);
    }
    ExpectServing(audited++);
    // The key never shows in the log.
    EXPECT_EQ(Log().find("test-key-0123456789"), std::string::npos);
  }
}

}  // namespace
