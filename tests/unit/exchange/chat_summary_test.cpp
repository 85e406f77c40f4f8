#include "exchange/chat_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/logger.h"
#include "support/gemini_values.h"
#include "support/log_capture.h"

namespace brinmoor::exchange {
namespace {

using test_support::Feedback;
using test_support::Rating;

using test_support::LogCapture;

// The level names of the records that hold `what`.
std::vector<std::string> LevelsOf(const LogCapture& logs, std::string_view what) {
  std::vector<std::string> out;
  for (const test_support::LogRecord& r : logs.Records()) {
    if (r.text.find(what) != std::string::npos) out.push_back(r.level);
  }
  return out;
}

using gemini::Candidate;
using gemini::Content;
using gemini::GenerateContentResponse;
using gemini::Part;
using gemini::PromptFeedback;
using gemini::SafetyRating;
using gemini::UsageMetadata;

TEST(Summarize, ModelTextOfTheFirstCandidate) {
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    const char* want;
  };
  Candidate two_parts;
  two_parts.Content = Content{"model", {Part{"Hello, "}, Part{"world"}}};
  Candidate second;
  second.Index = 1;
  second.Content = Content{"model", {Part{"other"}}};
  const Case cases[] = {
      {"parts joined", {two_parts, second}, "Hello, world"},
      {"no content", {Candidate{}}, ""},
      {"no candidates", {}, "<no response>"},
  };
  for (const Case& c : cases) {
    LogCapture logs(log::INF);  // the level the service runs at by default
    GenerateContentResponse r;
    r.Candidates = c.candidates;
    r.PromptFeedback = PromptFeedback{};
    r.UsageMetadata = UsageMetadata{};
    EXPECT_EQ(Summarize(&r, nullptr).ModelText, c.want) << c.name;
    EXPECT_EQ(logs.Text(), "") << c.name;
  }
}

TEST(Summarize, NoChunkGivesZerosAndBothRecords) {
  LogCapture logs;  // every level: "feedback is nil" is DBG for a reply that was not blocked
  ChatSummary s = Summarize(nullptr, nullptr);
  EXPECT_EQ(s.ModelText, "<no response>");
  EXPECT_EQ(s.Feedback, PromptFeedback{});
  EXPECT_FALSE(s.Feedback.SafetyRatings.has_value());
  EXPECT_EQ(s.Usage, UsageMetadata{});
  EXPECT_EQ(logs.Count("Server response feedback is nil"), 1);
  EXPECT_EQ(logs.Count("Server response usage is nil"), 1);
  EXPECT_LT(logs.Text().find("feedback is nil"), logs.Text().find("usage is nil"));
}

// The API sends prompt feedback only with a block: its absence is the rule
// for a reply that was not blocked, and a fault only for one that was.
TEST(Summarize, MissingFeedbackIsAnErrorOnlyForABlockedReply) {
  struct Case {
    bool reply_blocked;
    const char* feedback_level;
  };
  for (const Case c : {Case{false, "DBG"}, Case{true, "ERR"}}) {
    LogCapture logs;
    Candidate stopped;
    stopped.Content = Content{"model", {Part{"half a"}}};
    GenerateContentResponse r;
    r.Candidates = {stopped};
    (void)Summarize(&r, nullptr, c.reply_blocked);
    EXPECT_EQ(LevelsOf(logs, "Server response feedback is nil"), std::vector<std::string>{c.feedback_level})
        << c.reply_blocked << "\n"
        << logs.Text();
    EXPECT_EQ(LevelsOf(logs, "Server response usage is nil"), std::vector<std::string>{"ERR"}) << c.reply_blocked;
  }
}

TEST(Summarize, FeedbackAndUsageOfTheMergedReply) {
  LogCapture logs(log::INF);  // the level the service runs at by default
  GenerateContentResponse r;
  r.PromptFeedback = Feedback(0, std::vector<SafetyRating>{Rating(7, 1, false)});
  r.UsageMetadata = UsageMetadata{12, 0, 30, 42};
  const PromptFeedback blocked = Feedback(1, std::vector<SafetyRating>{Rating(8, 4, true)});
  ChatSummary s = Summarize(&r, &blocked);
  EXPECT_EQ(s.Feedback, *r.PromptFeedback);  // the reply's own feedback wins
  EXPECT_EQ(s.Usage, *r.UsageMetadata);
  EXPECT_EQ(logs.Text(), "");
}

TEST(Summarize, BlockedPromptFeedbackStandsInForAMissingOne) {
  LogCapture logs(log::INF);  // the level the service runs at by default
  const PromptFeedback blocked = Feedback(1, std::vector<SafetyRating>{Rating(8, 4, true)});
  ChatSummary s = Summarize(nullptr, &blocked);
  EXPECT_EQ(s.Feedback, blocked);
  EXPECT_EQ(logs.Count("Server response feedback is nil"), 0);
  EXPECT_EQ(logs.Count("Server response usage is nil"), 1);
}

TEST(UsageFormat, PlusVerbPrintsFieldNames) {
  const UsageMetadata u{12, 0, 30, 42};
  EXPECT_EQ(Sprintf("usage: %+v", &u),
            "usage: &{PromptTokenCount:12 CachedContentTokenCount:0 CandidatesTokenCount:30 TotalTokenCount:42}");
  EXPECT_EQ(Sprintf("%v", u), "{12 0 30 42}");
}

}  // namespace
}  // namespace brinmoor::exchange
