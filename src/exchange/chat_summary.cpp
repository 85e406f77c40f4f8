#include "exchange/chat_summary.h"

#include "log/logger.h"

namespace brinmoor::exchange {

ChatSummary Summarize(const gemini::GenerateContentResponse* merged, const gemini::PromptFeedback* blocked,
                      bool reply_blocked) {
  const log::Tag tag = log::T("server/ai");
  ChatSummary s;
  if (merged && !merged->Candidates.empty()) {
    if (const auto& content = merged->Candidates.front().Content) {
      for (const gemini::Part& p : content->Parts) s.ModelText += p.Text;
    }
  } else {
    s.ModelText = "<no response>";
  }
  if (merged && merged->PromptFeedback) {
    s.Feedback = *merged->PromptFeedback;
  } else if (blocked) {
    s.Feedback = *blocked;  // keeps the reason the model refused
  } else if (reply_blocked) {
    tag.Errf("Server response feedback is nil");
  } else {
    tag.Dbgf("Server response feedback is nil");
  }
  if (merged && merged->UsageMetadata) {
    s.Usage = *merged->UsageMetadata;
  } else {
    tag.Errf("Server response usage is nil");
  }
  return s;
}

}  // namespace brinmoor::exchange
