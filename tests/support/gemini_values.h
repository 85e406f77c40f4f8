// Test support: the model API's records written with plain numbers, as test
// tables give them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "gemini/types.h"

namespace test_support {

inline brinmoor::gemini::SafetyRating Rating(std::int32_t category, std::int32_t probability, bool blocked) {
  return {brinmoor::gemini::HarmCategory{category}, brinmoor::gemini::HarmProbability{probability}, blocked};
}

inline brinmoor::gemini::PromptFeedback Feedback(std::int32_t block_reason,
                                                 std::optional<std::vector<brinmoor::gemini::SafetyRating>> ratings) {
  return {brinmoor::gemini::BlockReason{block_reason}, std::move(ratings)};
}

}  // namespace test_support
