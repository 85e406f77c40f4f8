// The API's enum names and the service's numeric codes, both ways. The API
// adds names over time, so decoding never fails: each enum has a fallback
// code for names it does not know. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brinmoor::gemini {

// Name ("HARM_CATEGORY_HATE_SPEECH") to code; unknown names give 0.
std::int32_t HarmCategoryCode(std::string_view name);
// Name ("HIGH") to code; unknown names give 0.
std::int32_t HarmProbabilityCode(std::string_view name);
// Name ("SAFETY") to code; unknown names give 2 (OTHER), which still blocks.
std::int32_t BlockReasonCode(std::string_view name);
// Name ("STOP") to code; unknown names give 5 (OTHER).
std::int32_t FinishReasonCode(std::string_view name);

// Code to the API's name, for requests; empty for codes without a name.
std::string_view HarmCategoryName(std::int32_t code);
std::string_view HarmBlockThresholdName(std::int32_t code);

// The texts of blocked-chunk errors: "FinishReasonSafety", "BlockReasonOther",
// and "FinishReason(7)" / "BlockReason(3)" beyond the named ones.
std::string FinishReasonText(std::int32_t code);
std::string BlockReasonText(std::int32_t code);

}  // namespace brinmoor::gemini
