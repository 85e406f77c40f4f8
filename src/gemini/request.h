// The streaming generation request: the model settings, the endpoint and
// the exact JSON body the API takes. Any thread: each thread keeps the
// encoded settings of the last few bodies it built, for the next ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gemini/types.h"

namespace brinmoor::gemini {

struct SafetySetting {
  HarmCategory Category = HarmCategory::kUnspecified;
  HarmBlockThreshold Threshold = HarmBlockThreshold::kUnspecified;
};

struct GenerationConfig {
  std::optional<std::int32_t> CandidateCount;
  std::optional<float> Temperature;

  // Set only by an agent that asks for them.
  std::optional<float> TopP;
  std::optional<std::int32_t> TopK;
  std::optional<std::int32_t> MaxOutputTokens;
  std::vector<std::string> StopSequences;      // none: not sent
  std::optional<std::int32_t> ThinkingBudget;  // sent inside "thinkingConfig"
};

// What every request carries besides the turns. A field added here (or to
// the structs above) joins SameSettings in request.cpp, which tells whether
// two settings encode the same.
struct ModelSettings {
  std::optional<Content> SystemInstruction;
  std::vector<SafetySetting> SafetySettings;
  gemini::GenerationConfig GenerationConfig;
};

// "models/" + name, or the name itself when it already holds a "/".
std::string ModelPath(std::string_view model_name);

// "{base}/v1beta/{model}:streamGenerateContent?alt=sse"; a trailing "/" of
// `base` is dropped.
std::string StreamURL(std::string_view base, std::string_view model_name);

// The request body, compact JSON in the API's member order: contents,
// systemInstruction, safetySettings, generationConfig (candidateCount always
// 1, then temperature, topP, topK, maxOutputTokens, stopSequences and
// thinkingConfig, each when set). The API refuses empty text parts, so those are left out, a turn left
// without parts is left out, and so is a system instruction without text.
std::string BuildRequestBody(const ModelSettings& settings, const std::vector<Content>& contents);

}  // namespace brinmoor::gemini
