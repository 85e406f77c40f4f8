/*
 * Shapes what the model is asked: fixed settings on one side, and on the other the posted messages
 * converted to turns and split into history and new message.
 */
#include "exchange/chat_turns.h"

#include <string>

namespace brinmoor::exchange {

gemini::ModelSettings NewModelSettings(std::string_view system_prompt) {
  using cat = gemini::HarmCategory;
  using th = gemini::HarmBlockThreshold;
  gemini::ModelSettings s;
  s.SystemInstruction = gemini::Content{"user", {gemini::Part{std::string(system_prompt)}}};
  s.SafetySettings = {
      {cat::kDangerousContent, th::kBlockOnlyHigh},
      {cat::kHateSpeech, th::kBlockOnlyHigh},
      {cat::kSexuallyExplicit, th::kBlockOnlyHigh},
      {cat::kHarassment, th::kBlockNone},
  };
  s.GenerationConfig.CandidateCount = 1;
  s.GenerationConfig.Temperature = 0.8f;
  return s;
}

std::vector<gemini::Content> OpenAIToGoogle(const std::vector<json::OpenAIMessage>& messages) {
  std::vector<gemini::Content> turns;
  turns.reserve(messages.size());
  for (const json::OpenAIMessage& m : messages) {
    if (m.Role == "system") continue;
    turns.push_back(gemini::Content{m.Role, {gemini::Part{m.Msg}}});
  }
  return turns;
}

Turns BuildTurns(std::string_view initial_prompt, const std::vector<json::OpenAIMessage>& messages) {
  Turns t;
  t.history.push_back(gemini::Content{"user", {gemini::Part{std::string(initial_prompt)}}});
  // The temporary vector lives until the loop ends, so its turns can be moved from.
  for (gemini::Content& c : OpenAIToGoogle(messages)) t.history.push_back(std::move(c));
  // The parts must be moved out before pop_back destroys their turn. With no messages left, the
  // prompt itself becomes the message and history is empty; with A, B, C, history is prompt, A, B
  // and the message is C.
  t.message = std::move(t.history.back().Parts);
  t.history.pop_back();
  return t;
}

}  // namespace brinmoor::exchange
