/*
 * Pins down the JSON body and the URL of a streaming request as exact strings, so key order,
 * escaping and number format count as much as the values. Most body tests start from one filled
 * ModelSettings, while the contents come from each test's own list. The thread test builds every
 * body first on a fresh thread and then over and over on the test's own thread, and the two must
 * match byte for byte.
 */
#include "gemini/request.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brinmoor::gemini {
namespace {

// TopP, TopK, MaxOutputTokens, StopSequences and ThinkingBudget are left at their defaults, and
// the exact-bytes test expects no key for them.
ModelSettings Settings(std::string system) {
  ModelSettings s;
  s.SystemInstruction = Content{"user", {Part{std::move(system)}}};
  using cat = HarmCategory;
  using th = HarmBlockThreshold;
  // The entries are encoded in this order. The last one has to stay at kBlockNone, because a
  // variant below changes entry 3 to kBlockOnlyHigh and expects a different body.
  s.SafetySettings = {{cat::kDangerousContent, th::kBlockOnlyHigh},
                      {cat::kHateSpeech, th::kBlockOnlyHigh},
                      {cat::kSexuallyExplicit, th::kBlockOnlyHigh},
                      {cat::kHarassment, th::kBlockNone}};
  s.GenerationConfig.CandidateCount = 1;
  // As a float this must be printed as 0.8; widened to a double first, it would come out as
  // 0.800000011920929 or the like.
  s.GenerationConfig.Temperature = 0.8f;
  return s;
}

TEST(BuildRequestBody, ExactBytes) {
  const std::vector<Content> contents = {
      {"user", {Part{"Be brief."}}},
      {"user", {Part{"Hi <b> & \"you\"\n"}}},
      {"model", {Part{"Hello."}}},
      {"user", {Part{"What\xe2\x80\xa8 is 2+2?"}}},
  };
  // The expected pieces are raw strings, so a backslash in them is a real byte of the body and not
  // a C++ escape.
  EXPECT_EQ(BuildRequestBody(Settings("You are a tutor."), contents),
            R"({"contents":[{"role":"user","parts":[{"text":"Be brief."}]},)"
            R"({"role":"user","parts":[{"text":"Hi \u003cb\u003e \u0026 \"you\"\n"}]},)"
            R"({"role":"model","parts":[{"text":"Hello."}]},)"
            R"({"role":"user","parts":[{"text":"What\u2028 is 2+2?"}]}],)"
            R"("systemInstruction":{"role":"user","parts":[{"text":"You are a tutor."}]},)"
            R"("safetySettings":[{"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_ONLY_HIGH"},)"
            R"({"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_ONLY_HIGH"},)"
            R"({"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_ONLY_HIGH"},)"
            R"({"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"}],)"
            R"("generationConfig":{"candidateCount":1,"temperature":0.8}})");
}

TEST(BuildRequestBody, LeavesOutWhatTheApiRefusesAsEmpty) {
  // Turns whose only text is empty must vanish whole, role included, which leaves two user turns
  // in a row, A and B.
  const std::vector<Content> contents = {
      {"user", {Part{""}}},
      {"user", {Part{"A"}}},
      {"model", {Part{""}}},
      {"user", {Part{"B"}}},
  };
  // With an empty system text there must be no systemInstruction key, so safetySettings follows
  // contents directly.
  const std::string want_start =
      R"({"contents":[{"role":"user","parts":[{"text":"A"}]},{"role":"user","parts":[{"text":"B"}]}],)"
      R"("safetySettings":[{"category":"HARM_CATEGORY_DANGEROUS_CONTENT",)";
  // Only the start is compared; a body shorter than want_start also fails, as substr then returns
  // less.
  EXPECT_EQ(BuildRequestBody(Settings(""), contents).substr(0, want_start.size()), want_start);
}

TEST(BuildRequestBody, OneCandidateWhateverTheSettingsSay) {
  ModelSettings s;
  // The 3 must come out as 1. No safety settings and no system instruction are set here, and
  // neither key may appear, not even with an empty value.
  s.GenerationConfig.CandidateCount = 3;
  EXPECT_EQ(BuildRequestBody(s, {{"user", {Part{"x"}}}}),
            R"({"contents":[{"role":"user","parts":[{"text":"x"}]}],"generationConfig":{"candidateCount":1}})");
}

// A thread keeps the encoded settings of the bodies it built: every body
// is still the one its own settings give, whatever came before it on the
// thread (here: built alone on a thread of its own), however the settings
// differ, in one field or in the sign of a zero.
TEST(BuildRequestBody, SameBodyWhateverTheThreadBuiltBefore) {
  // Variant 0 is the baseline; each of the others changes one thing about it. Variants 7 and 8
  // differ from each other only in the sign of zero, and 0.0f == -0.0f is true, so a plain
  // comparison of settings would take one for the other.
  std::vector<ModelSettings> variants(15, Settings("You are a tutor. 你是一位老师。"));
  variants[1].SystemInstruction->Parts[0].Text = "You are a tutor. 你是一位老师!";
  variants[2].SystemInstruction.reset();
  variants[3].SystemInstruction->Parts.push_back(Part{R"({"inlineData":{}})", false});
  variants[4].SystemInstruction->Role = "system";
  variants[5].SafetySettings[3].Threshold = HarmBlockThreshold::kBlockOnlyHigh;
  variants[6].SafetySettings.pop_back();
  variants[7].GenerationConfig.Temperature = 0.0f;
  variants[8].GenerationConfig.Temperature = -0.0f;
  variants[9].GenerationConfig.Temperature.reset();
  variants[10].GenerationConfig.TopP = 0.5f;
  variants[11].GenerationConfig.TopK = 40;
  variants[12].GenerationConfig.MaxOutputTokens = 100;
  variants[13].GenerationConfig.StopSequences = {"END"};
  // Zero is a value that was set, not a missing one: the check against alone[0] below fails if it
  // is left out of the body.
  variants[14].GenerationConfig.ThinkingBudget = 0;
  const std::vector<Content> turns = {{"user", {Part{"Hi"}}}};

  std::vector<std::string> alone;
  for (const ModelSettings& s : variants) {
    // A new thread has no kept settings. Joining before the next turn keeps alone in the order of
    // variants and means that no two threads push to it at once.
    std::thread([&] { alone.push_back(BuildRequestBody(s, turns)); }).join();
  }
  // Guards the test itself: if a change did not reach the body, a stale body would go unnoticed in
  // the rounds below.
  for (std::size_t i = 1; i < alone.size(); ++i) EXPECT_NE(alone[i], alone[0]) << i;
  // Twice over, so that the second round meets both kept and replaced ones.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      EXPECT_EQ(BuildRequestBody(variants[i], turns), alone[i]) << round << " " << i;
      // Going back to the baseline after each variant checks both directions of every change; at i
      // = 0 it checks the same settings twice in a row.
      EXPECT_EQ(BuildRequestBody(variants[0], turns), alone[0]) << round << " after " << i;
    }
  }
}

TEST(StreamURL, ModelPathAndEndpoint) {
  struct Case {
    const char* base;
    const char* model;
    const char* want;
  };
  // The cases cover a bare name, which gets the models/ prefix, names already under models/ or
  // tunedModels/, which stay as they are, and a base ending in a slash, which must not give a
  // double slash.
  const Case cases[] = {
      {"https://generativelanguage.googleapis.com", "gemini-1.5-flash",
       "https://generativelanguage.googleapis.com/v1beta/models/gemini-1.5-flash:streamGenerateContent?alt=sse"},
      {"http://127.0.0.1:9000/", "models/gemini-2.5-flash",
       "http://127.0.0.1:9000/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"},
      {"http://h", "tunedModels/mine", "http://h/v1beta/tunedModels/mine:streamGenerateContent?alt=sse"},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamURL(c.base, c.model), c.want) << c.model;
  EXPECT_EQ(ModelPath("gemini-1.5-flash"), "models/gemini-1.5-flash");
  EXPECT_EQ(ModelPath("models/x"), "models/x");
}

}  // namespace
}  // namespace brinmoor::gemini
