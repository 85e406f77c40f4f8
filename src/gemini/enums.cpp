/*
 * Converts between the API's enum names and numeric codes through constant tables in which an
 * entry's position is its code. Decoding scans a table and ends in a fallback picked per enum;
 * encoding is a bounds-checked index into the same table. The error texts use shorter tables of
 * their own and print a code beyond them as a number.
 */
#include "gemini/enums.h"

#include <array>
#include <span>

#include "base/format.h"

namespace brinmoor::gemini {
namespace {

// Index = code. The API's names as in its public v1beta definitions.
constexpr std::array<std::string_view, 12> kHarmCategories = {
    "HARM_CATEGORY_UNSPECIFIED",
    "HARM_CATEGORY_DEROGATORY",
    "HARM_CATEGORY_TOXICITY",
    "HARM_CATEGORY_VIOLENCE",
    "HARM_CATEGORY_SEXUAL",
    "HARM_CATEGORY_MEDICAL",
    "HARM_CATEGORY_DANGEROUS",
    "HARM_CATEGORY_HARASSMENT",
    "HARM_CATEGORY_HATE_SPEECH",
    "HARM_CATEGORY_SEXUALLY_EXPLICIT",
    "HARM_CATEGORY_DANGEROUS_CONTENT",
    "HARM_CATEGORY_CIVIC_INTEGRITY",
};
constexpr std::array<std::string_view, 5> kHarmProbabilities = {
    "HARM_PROBABILITY_UNSPECIFIED", "NEGLIGIBLE", "LOW", "MEDIUM", "HIGH",
};
constexpr std::array<std::string_view, 6> kHarmBlockThresholds = {
    "HARM_BLOCK_THRESHOLD_UNSPECIFIED",
    "BLOCK_LOW_AND_ABOVE",
    "BLOCK_MEDIUM_AND_ABOVE",
    "BLOCK_ONLY_HIGH",
    "BLOCK_NONE",
    "OFF",
};
constexpr std::array<std::string_view, 6> kBlockReasons = {
    "BLOCK_REASON_UNSPECIFIED", "SAFETY", "OTHER", "BLOCKLIST", "PROHIBITED_CONTENT", "IMAGE_SAFETY",
};
// Add new names at the end only: an entry put before SPII would move it from 9 to 10 and shift
// those after it, while the enum's codes stay put.
constexpr std::array<std::string_view, 18> kFinishReasons = {
    "FINISH_REASON_UNSPECIFIED",
    "STOP",
    "MAX_TOKENS",
    "SAFETY",
    "RECITATION",
    "OTHER",
    "LANGUAGE",
    "BLOCKLIST",
    "PROHIBITED_CONTENT",
    "SPII",
    "MALFORMED_FUNCTION_CALL",
    "IMAGE_SAFETY",
    "UNEXPECTED_TOOL_CALL",
    "TOO_MANY_TOOL_CALLS",
    "IMAGE_PROHIBITED_CONTENT",
    "IMAGE_OTHER",
    "NO_IMAGE",
    "IMAGE_RECITATION",
};

// Matches exactly, case included, so an empty or differently cased name gives the fallback.
std::int32_t Lookup(std::span<const std::string_view> table, std::string_view name, std::int32_t fallback) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] == name) return static_cast<std::int32_t>(i);
  }
  return fallback;
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view NameOf(std::span<const std::string_view> table, std::int32_t code) {
  if (code < 0 || static_cast<size_t>(code) >= table.size()) return {};
  return table[static_cast<size_t>(code)];
}

}  // namespace

HarmCategory HarmCategoryCode(std::string_view name) {
  return static_cast<HarmCategory>(Lookup(kHarmCategories, name, 0));
}
HarmProbability HarmProbabilityCode(std::string_view name) {
  return static_cast<HarmProbability>(Lookup(kHarmProbabilities, name, 0));
}
// The fallback is not 0 because ReplyStream::TakeChunk reads kUnspecified as a prompt that was not
// blocked.
BlockReason BlockReasonCode(std::string_view name) {
  return static_cast<BlockReason>(Lookup(kBlockReasons, name, Code(BlockReason::kOther)));
}
// An unknown reason becomes OTHER, which, unlike SAFETY or RECITATION, does not mark the chunk as
// blocked.
FinishReason FinishReasonCode(std::string_view name) {
  return static_cast<FinishReason>(Lookup(kFinishReasons, name, Code(FinishReason::kOther)));
}

std::string_view HarmCategoryName(HarmCategory code) { return NameOf(kHarmCategories, Code(code)); }
std::string_view HarmBlockThresholdName(HarmBlockThreshold code) { return NameOf(kHarmBlockThresholds, Code(code)); }

// SPII decodes to 9, past the six texts, and gives "FinishReason(9)" although kFinishReasons has
// its name.
std::string FinishReasonText(FinishReason reason) {
  const std::int32_t code = Code(reason);
  static constexpr std::array<std::string_view, 6> kTexts = {
      "FinishReasonUnspecified", "FinishReasonStop",       "FinishReasonMaxTokens",
      "FinishReasonSafety",      "FinishReasonRecitation", "FinishReasonOther",
  };
  if (code >= 0 && static_cast<size_t>(code) < kTexts.size()) return std::string(kTexts[static_cast<size_t>(code)]);
  return Sprintf("FinishReason(%d)", code);
}

// PROHIBITED_CONTENT (4) gives "BlockReason(4)", but a name unknown to kBlockReasons was already
// decoded to 2 and gives "BlockReasonOther".
std::string BlockReasonText(BlockReason reason) {
  const std::int32_t code = Code(reason);
  static constexpr std::array<std::string_view, 3> kTexts = {
      "BlockReasonUnspecified",
      "BlockReasonSafety",
      "BlockReasonOther",
  };
  if (code >= 0 && static_cast<size_t>(code) < kTexts.size()) return std::string(kTexts[static_cast<size_t>(code)]);
  return Sprintf("BlockReason(%d)", code);
}

}  // namespace brinmoor::gemini
