// The model API's records as the service uses them: turns, reply chunks
// (GenerateContentResponse), safety feedback and usage, with the API's
// numeric enum codes. Plain values; any thread may use its own copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brinmoor::gemini {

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
  std::int32_t Category = 0;     // HarmCategory
  std::int32_t Probability = 0;  // HarmProbability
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
  std::int32_t FinishReason = 0;  // FinishReason
  std::vector<SafetyRating> SafetyRatings;
  std::vector<CitationSource> CitationSources;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct PromptFeedback {
  std::int32_t BlockReason = 0;  // BlockReason; 0 when the prompt passed
  // Absent (serialised as null) when the API sent no list.
  std::optional<std::vector<SafetyRating>> SafetyRatings;

  friend bool operator==(const PromptFeedback&, const PromptFeedback&) = default;
};

struct UsageMetadata {
  std::int32_t PromptTokenCount = 0;
  std::int32_t CachedContentTokenCount = 0;
  std::int32_t CandidatesTokenCount = 0;
  std::int32_t TotalTokenCount = 0;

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

// The API's enum codes that the service writes or tests by number.
namespace harm_category {
inline constexpr std::int32_t kHarassment = 7;
inline constexpr std::int32_t kHateSpeech = 8;
inline constexpr std::int32_t kSexuallyExplicit = 9;
inline constexpr std::int32_t kDangerousContent = 10;
}  // namespace harm_category
namespace harm_block_threshold {
inline constexpr std::int32_t kBlockOnlyHigh = 3;
inline constexpr std::int32_t kBlockNone = 4;
}  // namespace harm_block_threshold
namespace finish_reason {
inline constexpr std::int32_t kStop = 1;
inline constexpr std::int32_t kSafety = 3;
inline constexpr std::int32_t kRecitation = 4;
inline constexpr std::int32_t kOther = 5;
}  // namespace finish_reason
namespace block_reason {
inline constexpr std::int32_t kOther = 2;
}  // namespace block_reason

}  // namespace brinmoor::gemini
