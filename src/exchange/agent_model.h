// The model an exchange asks and how: the service's model settings with
// the agent's own sampling over them, and the models to try in order (the
// agent's model, or the service's, then the agent's fallbacks). Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "agent/model_conf.h"
#include "gemini/request.h"

namespace brinmoor::exchange {

// NewModelSettings(system_prompt) with each field `conf` sets in place of
// the service's; for a `conf` that sets none, exactly NewModelSettings.
gemini::ModelSettings AgentModelSettings(std::string_view system_prompt, const agent::ModelConf& conf);

// How many models an exchange of an agent with `conf` may try: its own and
// its fallbacks.
std::size_t ModelCount(const agent::ModelConf& conf);

// The `index`th model to try (index below ModelCount): 0 is the agent's
// model, or `service_model` when it names none; then the fallbacks.
std::string_view ModelAt(const agent::ModelConf& conf, std::string_view service_model, std::size_t index);

}  // namespace brinmoor::exchange
