/*
 * Feeds a ReplyMerger hand-built reply chunks through Add and compares the reply that Merged
 * builds up from them. The first chunk is kept as it came and fixes which candidates exist; each
 * later one is folded into the candidates of the same index. The fields follow different rules,
 * which the tests pin one by one: text runs on, citations pile up, finish reason and ratings are
 * overwritten, prompt feedback stays the first and usage the latest present. The last test calls
 * JoinAdjacentText directly, without a merger.
 */
#include "gemini/merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/gemini_values.h"

namespace brinmoor::gemini {
namespace {

using test_support::Feedback;
using test_support::Rating;

// The flag, not the string, decides what may be joined: neighbouring parts with true become one,
// while parts with false stay separate even side by side.
Part Text(std::string s) { return Part{std::move(s), true}; }
Part Other(std::string s) { return Part{std::move(s), false}; }

Candidate Cand(std::int32_t index, std::vector<Part> parts) {
  Candidate c;
  c.Index = index;
  c.Content = Content{"model", std::move(parts)};
  return c;
}

GenerateContentResponse Chunk(std::vector<Candidate> cands) {
  GenerateContentResponse r;
  r.Candidates = std::move(cands);
  return r;
}

TEST(ReplyMerger, NothingBeforeTheFirstChunk) {
  ReplyMerger m;
  EXPECT_EQ(m.Merged(), nullptr);
}

TEST(ReplyMerger, FirstChunkIsTakenUnchanged) {
  GenerateContentResponse first = Chunk({Cand(0, {Text("A"), Text("B")})});
  first.PromptFeedback = Feedback(0, std::vector<SafetyRating>{Rating(8, 1, false)});
  first.UsageMetadata = UsageMetadata{1, 0, 2, 3};
  ReplyMerger m;
  m.Add(first);
  ASSERT_NE(m.Merged(), nullptr);
  EXPECT_EQ(*m.Merged(), first);  // adjacent texts of the first chunk stay apart
}

TEST(ReplyMerger, JoinsCandidatesOfTheSameIndex) {
  ReplyMerger m;
  Candidate a0 = Cand(0, {Text("A"), Text("B")});
  a0.SafetyRatings = {Rating(8, 1, false)};
  a0.CitationSources = {{0, 1, "u1", ""}};
  Candidate a1 = Cand(1, {Text("x")});
  m.Add(Chunk({a0, a1}));

  Candidate b0 = Cand(0, {Text("C"), Other("{\"f\":1}"), Text("D"), Text("E")});
  b0.FinishReason = FinishReason::kStop;
  b0.SafetyRatings = {Rating(10, 2, false)};
  b0.CitationSources = {{2, 3, "u2", "mit"}};
  // Index 2 is unknown to the first chunk, so this candidate is dropped. It also stands ahead of
  // b0, so a merge by position rather than by index would fail here.
  Candidate b2 = Cand(2, {Text("dropped")});
  m.Add(Chunk({b2, b0}));

  const GenerateContentResponse& got = *m.Merged();
  ASSERT_EQ(got.Candidates.size(), 2u);
  const Candidate& c0 = got.Candidates[0];
  // The earlier A and B join with C across the chunk border, the JSON part ends that run, and D
  // and E form the next.
  EXPECT_EQ(c0.Content->Parts, (std::vector<Part>{Text("ABC"), Other("{\"f\":1}"), Text("DE")}));
  EXPECT_EQ(c0.FinishReason, FinishReason::kStop);
  // Ratings are those of the later chunk alone, whereas citations below keep the earlier entry and
  // append the new one.
  EXPECT_EQ(c0.SafetyRatings, (std::vector<SafetyRating>{Rating(10, 2, false)}));
  EXPECT_EQ(c0.CitationSources, (std::vector<CitationSource>{{0, 1, "u1", ""}, {2, 3, "u2", "mit"}}));
  // No candidate 1 in the second chunk: left as it was.
  EXPECT_EQ(got.Candidates[1], a1);
}

TEST(ReplyMerger, LaterFinishReasonAndRatingsReplaceEvenWhenEmpty) {
  ReplyMerger m;
  Candidate a = Cand(0, {Text("A")});
  a.FinishReason = static_cast<FinishReason>(2);
  a.SafetyRatings = {Rating(8, 1, false)};
  m.Add(Chunk({a}));
  // Its default finish reason and empty ratings overwrite the values of a, but its absent content
  // leaves the text "A" in place.
  Candidate b;  // index 0, no content
  m.Add(Chunk({b}));
  const Candidate& got = m.Merged()->Candidates.at(0);
  EXPECT_EQ(got.Content->Parts, std::vector<Part>{Text("A")});
  EXPECT_EQ(got.FinishReason, FinishReason::kUnspecified);
  EXPECT_TRUE(got.SafetyRatings.empty());
}

// Content that arrives only in a later chunk is taken over and joined at once, so A and B become
// AB, unlike in a first chunk.
TEST(ReplyMerger, MissingContentIsReplaced) {
  ReplyMerger m;
  Candidate a;
  m.Add(Chunk({a}));
  m.Add(Chunk({Cand(0, {Text("A"), Text("B")})}));
  EXPECT_EQ(m.Merged()->Candidates.at(0).Content, (Content{"model", {Text("AB")}}));
}

TEST(ReplyMerger, PartsAfterEachChunkAsIfAppendedThenJoined) {
  using Parts = std::vector<Part>;
  struct Case {
    const char* name;
    std::vector<std::optional<Parts>> chunks;  // candidate 0's parts; nullopt: no content
    std::optional<Parts> want;
  };
  // In the split case B and C meet across two chunks and give BC, while o and p keep that run
  // apart from A and from DE.
  const Case cases[] = {
      {"one chunk stays apart", {Parts{Text("A"), Text("B")}}, Parts{Text("A"), Text("B")}},
      {"a later chunk without content joins the first", {Parts{Text("A"), Text("B")}, std::nullopt}, Parts{Text("AB")}},
      {"text chunks run together",
       {Parts{Text("A")}, Parts{Text("B")}, Parts{Text("C")}, Parts{Text("")}},
       Parts{Text("ABC")}},
      {"other parts split the runs",
       {Parts{Text("A"), Other("o")}, Parts{Text("B")}, Parts{Text("C"), Other("p"), Text("D")}, Parts{Text("E")}},
       Parts{Text("A"), Other("o"), Text("BC"), Other("p"), Text("DE")}},
      {"content first missing", {std::nullopt, Parts{Text("A"), Text("B")}, Parts{Text("C")}}, Parts{Text("ABC")}},
      {"empty parts first",
       {Parts{}, Parts{Text("A")}, Parts{Other("o"), Other("p")}, Parts{Text("B")}},
       Parts{Text("A"), Other("o"), Other("p"), Text("B")}},
      {"never any content", {std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    ReplyMerger m;
    for (const std::optional<Parts>& parts : c.chunks) {
      Candidate cand;
      // A nullopt leaves Content unset, which differs from an empty Parts: that gives a content
      // with no parts.
      if (parts) cand.Content = Content{"model", *parts};
      m.Add(Chunk({cand}));
    }
    const Candidate& got = m.Merged()->Candidates.at(0);
    EXPECT_EQ(got.Content.has_value(), c.want.has_value()) << c.name;
    // A failed EXPECT above does not end the test, so both optionals are checked before they are
    // dereferenced.
    if (got.Content && c.want) {
      EXPECT_EQ(got.Content->Parts, *c.want) << c.name;
    }
  }
}

// A candidate index missing from the first chunk is not added later, even when the merged list is
// empty.
TEST(ReplyMerger, FirstChunkWithoutCandidatesStaysWithout) {
  ReplyMerger m;
  m.Add(Chunk({}));
  m.Add(Chunk({Cand(0, {Text("A")})}));
  EXPECT_TRUE(m.Merged()->Candidates.empty());
}

TEST(ReplyMerger, FeedbackOfTheFirstChunkUsageOfTheLastThatHadOne) {
  struct Case {
    const char* name;
    std::vector<std::optional<UsageMetadata>> usages;
    std::optional<UsageMetadata> want;
  };
  // The third numbers tell replacing from adding up: after u1, u2 and u3 the result holds 20,
  // where a sum would give 30.
  const UsageMetadata u1{5, 0, 1, 6}, u2{5, 0, 9, 14}, u3{5, 1, 20, 26};
  const Case cases[] = {
      {"every chunk", {u1, u2, u3}, u3},
      {"last chunk without", {u1, u2, std::nullopt}, u2},
      {"only a later chunk", {std::nullopt, u2, std::nullopt}, u2},
      {"none", {std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    ReplyMerger m;
    for (size_t i = 0; i < c.usages.size(); ++i) {
      GenerateContentResponse r = Chunk({Cand(0, {Text("t")})});
      r.UsageMetadata = c.usages[i];
      if (i == 0) r.PromptFeedback = Feedback(0, std::vector<SafetyRating>{Rating(7, 1, false)});
      // Later chunks carry a different rating, so the check below fails if their feedback replaces
      // or extends the first.
      if (i > 0) r.PromptFeedback = Feedback(0, std::vector<SafetyRating>{Rating(8, 4, true)});
      m.Add(r);
    }
    EXPECT_EQ(m.Merged()->UsageMetadata, c.want) << c.name;
    EXPECT_EQ(m.Merged()->PromptFeedback, (Feedback(0, std::vector<SafetyRating>{Rating(7, 1, false)}))) << c.name;
  }
}

// The vector is changed in place; the empty text melts into "a", leaving four parts of six.
TEST(JoinAdjacentText, RunsOfTextBecomeOnePart) {
  std::vector<Part> parts = {Text(""), Text("a"), Other("o"), Other("p"), Text("b"), Text("c")};
  JoinAdjacentText(parts);
  EXPECT_EQ(parts, (std::vector<Part>{Text("a"), Other("o"), Other("p"), Text("bc")}));
}

}  // namespace
}  // namespace brinmoor::gemini
