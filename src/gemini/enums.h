// The API's enum names and the service's numeric codes, both ways. The API
// adds names over time, so decoding never fails: each enum has a fallback
// code for names it does not know. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gemini/types.h"

namespace brinmoor::gemini {

// Name ("HARM_CATEGORY_HATE_SPEECH") to code; unknown names give 0.
HarmCategory HarmCategoryCode(std::string_view name);
// Name ("HIGH") to code; unknown names give 0.
HarmProbability HarmProbabilityCode(std::string_view name);
// Name ("SAFETY") to code; unknown names give 2 (OTHER), which still blocks.
BlockReason BlockReasonCode(std::string_view name);
// Name ("STOP") to code; unknown names give 5 (OTHER).
FinishReason FinishReasonCode(std::string_view name);

// Code to the API's name, for requests; empty for codes without a name.
std::string_view HarmCategoryName(HarmCategory code);
std::string_view HarmBlockThresholdName(HarmBlockThreshold code);

// The texts of blocked-chunk errors: "FinishReasonSafety", "BlockReasonOther",
// and "FinishReason(7)" / "BlockReason(3)" beyond the named ones.
std::string FinishReasonText(FinishReason code);
std::string BlockReasonText(BlockReason code);

}  // namespace brinmoor::gemini
