#include "exchange/agent_model.h"

#include "exchange/chat_turns.h"

namespace brinmoor::exchange {

gemini::ModelSettings AgentModelSettings(std::string_view system_prompt, const agent::ModelConf& conf) {
  gemini::ModelSettings s = NewModelSettings(system_prompt);
  gemini::GenerationConfig& g = s.GenerationConfig;
  // The API takes single-precision numbers; the shortest form of the float
  // is the number as the operator wrote it.
  if (conf.Temperature) g.Temperature = static_cast<float>(*conf.Temperature);
  if (conf.TopP) g.TopP = static_cast<float>(*conf.TopP);
  g.TopK = conf.TopK;
  g.MaxOutputTokens = conf.MaxOutputTokens;
  g.StopSequences = conf.StopSequences;
  g.ThinkingBudget = conf.ThinkingBudget;
  return s;
}

std::size_t ModelCount(const agent::ModelConf& conf) { return 1 + conf.FallbackModels.size(); }

std::string_view ModelAt(const agent::ModelConf& conf, std::string_view service_model, std::size_t index) {
  if (index > 0) return conf.FallbackModels[index - 1];
  return conf.Model.empty() ? service_model : std::string_view(conf.Model);
}

}  // namespace brinmoor::exchange
