// An agent's own model and sampling settings: the optional keys "model",
// "temperature", "topP", "topK", "maxOutputTokens", "stopSequences",
// "thinkingBudget" and "fallbackModels" of its "agent.json", each checked
// against the range the model API takes. Decoded once with the definition,
// read-only afterwards. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brinmoor::agent {

// What the agent asks for; an unset field leaves the service's default.
struct ModelConf {
  std::string Model;  // empty: the service's -model
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<std::int32_t> TopK;
  std::optional<std::int32_t> MaxOutputTokens;
  std::vector<std::string> StopSequences;
  std::optional<std::int32_t> ThinkingBudget;  // -1: the model decides; 0: no thinking
  std::vector<std::string> FallbackModels;     // tried in order when the model fails before its reply

  friend bool operator==(const ModelConf&, const ModelConf&) = default;
};

inline constexpr std::size_t kMaxStopSequences = 5;

// Reads the keys above from `text`, an agent file that decoded as an object
// (or null), over `into`: keys matched as the other keys of the file are,
// `null` leaves a field as it is, a later key wins. A value of the wrong
// type or out of range is an error that names `agent_id`, the key and what
// the key allows.
Error DecodeModelConf(std::string_view text, std::string_view agent_id, ModelConf& into);

// The keys DecodeModelConf reads, as a file may name them.
std::vector<std::string_view> ModelConfKeys();

// A model name an agent may give: not empty, letters, digits and "-._/"
// only (it becomes part of the request's path).
bool ValidModelName(std::string_view name);

}  // namespace brinmoor::agent
