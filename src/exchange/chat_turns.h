// The model's side of an exchange: the fixed model settings and the turns
// built from a posted conversation. Pure functions; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "gemini/request.h"
#include "gemini/types.h"
#include "json/openai_message.h"

namespace brinmoor::exchange {

// The settings of every exchange: the agent's system prompt as the system
// instruction, the four safety settings, one candidate at temperature 0.8.
gemini::ModelSettings NewModelSettings(std::string_view system_prompt);

// One turn per message, role unchanged, one text part each; "system"
// messages (exactly that role) are left out.
std::vector<gemini::Content> OpenAIToGoogle(const std::vector<json::OpenAIMessage>& messages);

struct Turns {
  std::vector<gemini::Content> history;
  std::vector<gemini::Part> message;  // the new message, sent as "user"
};

// The opening prompt as a "user" turn, then the messages' turns; the last
// of them is the new message and the rest the history.
Turns BuildTurns(std::string_view initial_prompt, const std::vector<json::OpenAIMessage>& messages);

}  // namespace brinmoor::exchange
