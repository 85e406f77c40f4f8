/*
 * Checks how a chat's final reply is boiled down to its text, feedback and token usage, and which
 * log records are written when a part is missing. Each Summarize test puts a LogCapture in place
 * of the default logger's writer before the call, then compares both the returned summary and the
 * captured text. Since that logger is shared by the process, the capture restores it when its
 * scope ends, and table loops make a new one for each row so that records do not carry over.
 */
#include "server/chat_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/logger.h"

namespace brinmoor::server {
namespace {

// Every record at every level, as written (times and colours included).
class LogCapture : public log::Sink {
 public:
  // The old writer and level are saved before the body replaces them. The logger then holds a
  // pointer to this object, so it has to stay where it is until its destructor runs.
  LogCapture() : saved_(log::DefaultLogger().Writer), level_(log::DefaultLogger().MinLevel) {
    log::DefaultLogger().Writer = this;
    log::DefaultLogger().MinLevel = log::DBG;
  }
  // The body runs before the members are destroyed, so the logger no longer points here by the
  // time text is gone.
  ~LogCapture() override {
    log::DefaultLogger().Writer = saved_;
    log::DefaultLogger().MinLevel = level_;
  }
  void Write(std::string_view bytes) override { text.append(bytes); }
  // The level names of the records that hold `what`.
  std::vector<std::string> LevelsOf(std::string_view what) const {
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size();) {
      const size_t nl = text.find('\n', start);
      // Without a final line feed nl is npos, and the huge count that results is cut by substr to
      // the rest of the text.
      const std::string_view line = std::string_view(text).substr(start, nl - start);
      if (line.find(what) != std::string_view::npos) {
        for (const char* level : {"DBG", "INF", "WRN", "ERR"}) {
          // Every level name found on the line is added, so a message that itself held one would
          // give two entries for one record.
          if (line.find(level) != std::string_view::npos) out.emplace_back(level);
        }
      }
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  int Count(std::string_view what) const {
    int n = 0;
    // The search moves on by one byte, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string text;

 private:
  log::Sink* saved_;
  log::LogLevel level_;
};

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
  // A candidate without content gives an empty text, while having no candidate at all gives the
  // "<no response>" marker.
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
    LogCapture logs;
    GenerateContentResponse r;
    r.Candidates = c.candidates;
    // Feedback and usage are present, though zero, so that the log must stay empty.
    r.PromptFeedback = PromptFeedback{};
    r.UsageMetadata = UsageMetadata{};
    EXPECT_EQ(Summarize(&r, nullptr).ModelText, c.want) << c.name;
    EXPECT_EQ(logs.text, "") << c.name;
  }
}

TEST(Summarize, NoChunkGivesZerosAndBothRecords) {
  LogCapture logs;
  ChatSummary s = Summarize(nullptr, nullptr);
  EXPECT_EQ(s.ModelText, "<no response>");
  EXPECT_EQ(s.Feedback, PromptFeedback{});
  EXPECT_FALSE(s.Feedback.SafetyRatings.has_value());
  EXPECT_EQ(s.Usage, UsageMetadata{});
  EXPECT_EQ(logs.Count("Server response feedback is nil"), 1);
  EXPECT_EQ(logs.Count("Server response usage is nil"), 1);
  // Both positions exist by the counts above; this fixes their order, feedback before usage.
  EXPECT_LT(logs.text.find("feedback is nil"), logs.text.find("usage is nil"));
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
    // Comparing the whole list checks the number of records as well as the level: a second record
    // would add an entry.
    EXPECT_EQ(logs.LevelsOf("Server response feedback is nil"), std::vector<std::string>{c.feedback_level})
        << c.reply_blocked << "\n" << logs.text;
    EXPECT_EQ(logs.LevelsOf("Server response usage is nil"), std::vector<std::string>{"ERR"}) << c.reply_blocked;
  }
}

TEST(Summarize, FeedbackAndUsageOfTheMergedReply) {
  LogCapture logs;
  GenerateContentResponse r;
  r.PromptFeedback = PromptFeedback{0, std::vector<SafetyRating>{{7, 1, false}}};
  r.UsageMetadata = UsageMetadata{12, 0, 30, 42};
  // This differs from the reply's feedback in every field, so taking the wrong one would show.
  const PromptFeedback blocked{1, std::vector<SafetyRating>{{8, 4, true}}};
  ChatSummary s = Summarize(&r, &blocked);
  EXPECT_EQ(s.Feedback, *r.PromptFeedback);  // the reply's own feedback wins
  EXPECT_EQ(s.Usage, *r.UsageMetadata);
  EXPECT_EQ(logs.text, "");
}

TEST(Summarize, BlockedPromptFeedbackStandsInForAMissingOne) {
  LogCapture logs;
  const PromptFeedback blocked{1, std::vector<SafetyRating>{{8, 4, true}}};
  ChatSummary s = Summarize(nullptr, &blocked);
  EXPECT_EQ(s.Feedback, blocked);
  EXPECT_EQ(logs.Count("Server response feedback is nil"), 0);
  EXPECT_EQ(logs.Count("Server response usage is nil"), 1);
}

// A pointer prints with a leading & and %+v adds the field names; %v on the value gives the bare
// numbers. Both follow the field order, so a field added or moved changes these strings.
TEST(UsageFormat, PlusVerbPrintsFieldNames) {
  const UsageMetadata u{12, 0, 30, 42};
  EXPECT_EQ(Sprintf("usage: %+v", &u),
            "usage: &{PromptTokenCount:12 CachedContentTokenCount:0 CandidatesTokenCount:30 TotalTokenCount:42}");
  EXPECT_EQ(Sprintf("%v", u), "{12 0 30 42}");
}

}  // namespace
}  // namespace brinmoor::server
