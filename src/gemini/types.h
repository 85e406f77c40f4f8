// The model API's records as the service uses them: turns, reply chunks
// (GenerateContentResponse), safety feedback and usage, with the API's
// numeric enum codes. Plain values; any thread may use its own copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brinmoor::gemini {

// The API's enums by their numeric codes. Each is a type of its own, so that
// a finish reason cannot be compared with a harm probability by accident;
// each carries any 32-bit code, also those it has no name for (the API adds
// values over time). Only the codes the service writes or tests by name are
// named here; src/gemini/enums.h maps the API's names.
enum class HarmCategory : std::int32_t {
  kUnspecified = 0,
  kHarassment = 7,
  kHateSpeech = 8,
  kSexuallyExplicit = 9,
  kDangerousContent = 10,
};
enum class HarmProbability : std::int32_t { kUnspecified = 0 };
enum class HarmBlockThreshold : std::int32_t { kUnspecified = 0, kBlockOnlyHigh = 3, kBlockNone = 4 };
enum class FinishReason : std::int32_t { kUnspecified = 0, kStop = 1, kSafety = 3, kRecitation = 4, kOther = 5 };
enum class BlockReason : std::int32_t { kUnspecified = 0, kOther = 2 };

// The code, for output that writes the number.
template <class Enum>
constexpr std::int32_t Code(Enum e) {
  return static_cast<std::int32_t>(e);
}

// One part of a turn. Text parts carry their text; any other kind keeps a
// plain rendering of its fields in Text, with IsText false.
struct Part {
  std::string Text;
  bool IsText = true;

  friend bool operator==(const Part&, const Part&) = default;
};

// A turn of the conversation (the API's Content).
struct Content {
  std::string Role;
  std::vector<Part> Parts;

  friend bool operator==(const Content&, const Content&) = default;
};

struct SafetyRating {
  HarmCategory Category = HarmCategory::kUnspecified;
  HarmProbability Probability = HarmProbability::kUnspecified;
  bool Blocked = false;

  friend bool operator==(const SafetyRating&, const SafetyRating&) = default;
};

struct CitationSource {
  std::int32_t StartIndex = 0;
  std::int32_t EndIndex = 0;
  std::string URI;
  std::string License;

  friend bool operator==(const CitationSource&, const CitationSource&) = default;
};

struct Candidate {
  std::int32_t Index = 0;
  std::optional<gemini::Content> Content;
  gemini::FinishReason FinishReason = gemini::FinishReason::kUnspecified;
  std::vector<SafetyRating> SafetyRatings;
  std::vector<CitationSource> CitationSources;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct PromptFeedback {
  gemini::BlockReason BlockReason = gemini::BlockReason::kUnspecified;  // kUnspecified when the prompt passed
  // Absent (serialised as null) when the API sent no list.
  std::optional<std::vector<SafetyRating>> SafetyRatings;

  friend bool operator==(const PromptFeedback&, const PromptFeedback&) = default;
};

struct UsageMetadata {
  std::int32_t PromptTokenCount = 0;
  std::int32_t CachedContentTokenCount = 0;
  std::int32_t CandidatesTokenCount = 0;
  std::int32_t TotalTokenCount = 0;
  // Counted for metrics only: records and events show the four above.
  std::int32_t ThoughtsTokenCount = 0;

  // "{12 0 30 42}", or with field names when `plus` ("%+v").
  void Format(std::string& out, bool plus) const;

  friend bool operator==(const UsageMetadata&, const UsageMetadata&) = default;
};

// One chunk of a streamed reply, and also the merged reply.
struct GenerateContentResponse {
  std::vector<Candidate> Candidates;
  std::optional<gemini::PromptFeedback> PromptFeedback;
  std::optional<gemini::UsageMetadata> UsageMetadata;

  friend bool operator==(const GenerateContentResponse&, const GenerateContentResponse&) = default;
};

}  // namespace brinmoor::gemini
