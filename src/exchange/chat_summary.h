// The summary of a finished reply: the model's whole text, its prompt
// feedback and its usage, as the usage event and the audit record report
// them. Logs (tag "server/ai") what the reply lacked. Any thread.
#pragma once

#include <string>

#include "gemini/types.h"

namespace brinmoor::exchange {

struct ChatSummary {
  std::string ModelText;  // "<no response>" without candidates
  gemini::PromptFeedback Feedback;
  gemini::UsageMetadata Usage;
};

// From the merged reply (null: no chunk came) and the feedback of a prompt
// the model refused (null: none), which stands in for a missing feedback.
// Missing usage is logged at ERR and taken as zero; missing feedback too,
// but at DBG unless `reply_blocked`: the API sends feedback only with a
// block, so its absence from a reply that was not blocked is the rule.
ChatSummary Summarize(const gemini::GenerateContentResponse* merged, const gemini::PromptFeedback* blocked,
                      bool reply_blocked = false);

}  // namespace brinmoor::exchange
