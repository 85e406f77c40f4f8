#include "gemini/chunk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "gemini/enums.h"

namespace brinmoor::gemini {
namespace {

using ::testing::HasSubstr;

GenerateContentResponse MustParse(std::string_view data) {
  Result<GenerateContentResponse> r = ParseChunk(data);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : GenerateContentResponse{};
}

TEST(ParseChunk, MapsAWholeResponse) {
  const GenerateContentResponse got = MustParse(R"({
    "candidates": [{
      "content": {"role": "model", "parts": [{"text": "Hello"}, {"text": ", world"}]},
      "finishReason": "STOP",
      "index": 0,
      "safetyRatings": [
        {"category": "HARM_CATEGORY_HATE_SPEECH", "probability": "NEGLIGIBLE"},
        {"category": "HARM_CATEGORY_DANGEROUS_CONTENT", "probability": "HIGH", "blocked": true}
      ],
      "citationMetadata": {"citationSources": [
        {"startIndex": 3, "endIndex": 40, "uri": "https://example.org/a", "license": "mit"}
      ]},
      "tokenCount": 9,
      "finishMessage": "done"
    }],
    "promptFeedback": {"safetyRatings": [{"category": "HARM_CATEGORY_HARASSMENT", "probability": "LOW"}]},
    "usageMetadata": {"promptTokenCount": 12, "cachedContentTokenCount": 2, "candidatesTokenCount": 30,
                      "totalTokenCount": 44, "thoughtsTokenCount": 7},
    "modelVersion": "gemini-x",
    "responseId": "abc"
  })");

  GenerateContentResponse want;
  Candidate c;
  c.Index = 0;
  c.Content = Content{"model", {Part{"Hello"}, Part{", world"}}};
  c.FinishReason = 1;
  c.SafetyRatings = {{8, 1, false}, {10, 4, true}};
  c.CitationSources = {{3, 40, "https://example.org/a", "mit"}};
  want.Candidates = {c};
  want.PromptFeedback = PromptFeedback{0, std::vector<SafetyRating>{{7, 2, false}}};
  want.UsageMetadata = UsageMetadata{12, 2, 30, 44};
  EXPECT_EQ(got, want);
}

TEST(ParseChunk, AbsentMembersAreZero) {
  EXPECT_EQ(MustParse("{}"), GenerateContentResponse{});
  const GenerateContentResponse got = MustParse(R"({"candidates":[{}],"promptFeedback":{},"usageMetadata":{}})");
  ASSERT_EQ(got.Candidates.size(), 1u);
  EXPECT_EQ(got.Candidates[0], Candidate{});
  EXPECT_FALSE(got.Candidates[0].Content.has_value());
  ASSERT_TRUE(got.PromptFeedback.has_value());
  EXPECT_FALSE(got.PromptFeedback->SafetyRatings.has_value());  // no list: null in the audit record
  EXPECT_EQ(got.UsageMetadata, UsageMetadata{});
}

TEST(ParseChunk, EnumNamesMapToCodesWithFallbacks) {
  struct Case {
    const char* json;
    std::int32_t want;
  };
  const auto finish = [](const char* v) {
    return MustParse(std::string(R"({"candidates":[{"finishReason":)") + v + "}]}").Candidates.at(0).FinishReason;
  };
  const auto block = [](const char* v) {
    return MustParse(std::string(R"({"promptFeedback":{"blockReason":)") + v + "}}").PromptFeedback->BlockReason;
  };
  const auto rating = [](const char* category, const char* probability) {
    SafetyRating r = MustParse(std::string(R"({"promptFeedback":{"safetyRatings":[{"category":)") + category +
                               R"(,"probability":)" + probability + "}]}}")
                         .PromptFeedback->SafetyRatings->at(0);
    return std::pair(r.Category, r.Probability);
  };
  const Case finishes[] = {
      {R"("FINISH_REASON_UNSPECIFIED")", 0}, {R"("STOP")", 1},     {R"("MAX_TOKENS")", 2},
      {R"("SAFETY")", 3},                    {R"("RECITATION")", 4}, {R"("OTHER")", 5},
      {R"("BLOCKLIST")", 7},                 {R"("SPII")", 9},       {R"("IMAGE_RECITATION")", 17},
      {R"("SOMETHING_NEW")", 5},             {"4", 4},               {R"("12")", 5},
  };
  for (const Case& c : finishes) EXPECT_EQ(finish(c.json), c.want) << c.json;
  const Case blocks[] = {
      {R"("BLOCK_REASON_UNSPECIFIED")", 0}, {R"("SAFETY")", 1},       {R"("OTHER")", 2},
      {R"("BLOCKLIST")", 3},                {R"("PROHIBITED_CONTENT")", 4}, {R"("IMAGE_SAFETY")", 5},
      {R"("SOMETHING_NEW")", 2},            {"1", 1},
  };
  for (const Case& c : blocks) EXPECT_EQ(block(c.json), c.want) << c.json;
  EXPECT_EQ(rating(R"("HARM_CATEGORY_SEXUALLY_EXPLICIT")", R"("MEDIUM")"), std::pair(9, 3));
  EXPECT_EQ(rating(R"("HARM_CATEGORY_CIVIC_INTEGRITY")", R"("HARM_PROBABILITY_UNSPECIFIED")"), std::pair(11, 0));
  EXPECT_EQ(rating(R"("HARM_CATEGORY_DEROGATORY")", R"("LOW")"), std::pair(1, 2));
  EXPECT_EQ(rating(R"("HARM_CATEGORY_BRAND_NEW")", R"("CERTAIN")"), std::pair(0, 0));
}

TEST(ParseChunk, KeepsOtherPartKindsAsTheirFields) {
  const GenerateContentResponse got =
      MustParse(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{}}}]}}]})");
  const std::vector<Part>& parts = got.Candidates.at(0).Content->Parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].IsText);
  EXPECT_FALSE(parts[1].IsText);
  EXPECT_EQ(parts[1].Text, R"({"functionCall":{"name":"f","args":{}}})");
}

TEST(ParseChunk, RefusesWhatIsNoResponse) {
  const char* cases[] = {
      "",
      "not json",
      R"({"candidates":[)",
      "[1,2]",
      "42",
      R"({"candidates":3})",
      R"({"candidates":[{"index":"x"}]})",
      R"({"candidates":[{"index":4294967296}]})",
      R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})",
      R"({"usageMetadata":{"totalTokenCount":true}})",
      R"({"promptFeedback":{"safetyRatings":[{"blocked":"yes"}]}})",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(ParseChunk(c).ok()) << c;
  }
}

TEST(ParseChunk, ErrorMemberIsAnError) {
  Result<GenerateContentResponse> r = ParseChunk(
      R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("503"));
  EXPECT_THAT(r.error().message(), HasSubstr("UNAVAILABLE"));
  EXPECT_THAT(r.error().message(), HasSubstr("The model is overloaded. Please try again later."));

  // Odd error objects still give an error, never an exception.
  for (const char* odd : {R"({"error":{"code":503.5,"message":"m"}})", R"({"error":{"code":1e300}})",
                          R"({"error":"plain text"})", R"({"error":[1]})", R"({"error":{}})"}) {
    EXPECT_FALSE(ParseChunk(odd).ok()) << odd;
  }
}

TEST(ParseChunk, InvalidUtf8PassesThroughForTheEncoder) {
  const GenerateContentResponse got = MustParse("{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\xff" "b\"}]}}]}");
  EXPECT_EQ(got.Candidates.at(0).Content->Parts.at(0).Text, "a\xff" "b");
}

TEST(BlockedError, NamesTheReason) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;  // empty: not blocked
  };
  const Case cases[] = {
      {"prompt safety", R"({"promptFeedback":{"blockReason":"SAFETY"}})", "blocked: prompt: BlockReasonSafety"},
      {"prompt other", R"({"promptFeedback":{"blockReason":"OTHER"}})", "blocked: prompt: BlockReasonOther"},
      {"prompt blocklist", R"({"promptFeedback":{"blockReason":"BLOCKLIST"}})", "blocked: prompt: BlockReason(3)"},
      {"prompt unknown reason", R"({"promptFeedback":{"blockReason":"NEW_REASON"}})",
       "blocked: prompt: BlockReasonOther"},
      {"candidate safety", R"({"candidates":[{"finishReason":"SAFETY"}]})", "blocked: candidate: FinishReasonSafety"},
      {"candidate recitation", R"({"candidates":[{"finishReason":"RECITATION"}]})",
       "blocked: candidate: FinishReasonRecitation"},
      {"second candidate", R"({"candidates":[{"finishReason":"STOP"},{"index":1,"finishReason":"SAFETY"}]})",
       "blocked: candidate: FinishReasonSafety"},
      {"prompt before candidate",
       R"({"promptFeedback":{"blockReason":"SAFETY"},"candidates":[{"finishReason":"RECITATION"}]})",
       "blocked: prompt: BlockReasonSafety"},
      {"unblocked feedback, blocked candidate",
       R"({"promptFeedback":{"blockReason":"BLOCK_REASON_UNSPECIFIED"},"candidates":[{"finishReason":"SAFETY"}]})",
       "blocked: candidate: FinishReasonSafety"},
      {"stop", R"({"candidates":[{"finishReason":"STOP"}]})", ""},
      {"max tokens", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", ""},
      {"other finish", R"({"candidates":[{"finishReason":"BLOCKLIST"}]})", ""},
      {"feedback without reason", R"({"promptFeedback":{"safetyRatings":[]}})", ""},
      {"empty", "{}", ""},
  };
  for (const Case& c : cases) {
    Error err = BlockedError(MustParse(c.json));
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

TEST(ReasonTexts, NamedThenNumbered) {
  EXPECT_EQ(FinishReasonText(0), "FinishReasonUnspecified");
  EXPECT_EQ(FinishReasonText(2), "FinishReasonMaxTokens");
  EXPECT_EQ(FinishReasonText(5), "FinishReasonOther");
  EXPECT_EQ(FinishReasonText(6), "FinishReason(6)");
  EXPECT_EQ(FinishReasonText(-1), "FinishReason(-1)");
  EXPECT_EQ(BlockReasonText(0), "BlockReasonUnspecified");
  EXPECT_EQ(BlockReasonText(4), "BlockReason(4)");
}

TEST(ApiErrorText, StatusAndMessageOfTheErrorBody) {
  EXPECT_EQ(ApiErrorText("{\n  \"error\": {\n    \"code\": 429,\n    \"message\": \"Resource has been exhausted.\",\n"
                         "    \"status\": \"RESOURCE_EXHAUSTED\",\n    \"details\": []\n  }\n}\n"),
            "RESOURCE_EXHAUSTED: Resource has been exhausted.");
  EXPECT_EQ(ApiErrorText(R"({"error":{"message":"API key not valid."}})"), "API key not valid.");
  EXPECT_EQ(ApiErrorText("upstream connect error\n"), "upstream connect error");
  EXPECT_EQ(ApiErrorText(std::string(600, 'x')), std::string(512, 'x') + "...");
}

}  // namespace
}  // namespace brinmoor::gemini
