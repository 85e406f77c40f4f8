#include "exchange/chat_summary.h"

#include "log/logger.h"

namespace brinmoor::exchange {

namespace {
// Made only for a record that is written: a tag costs a string and a walk
// of the colour table.
log::Tag Log() { return log::T("server/ai"); }
}  // namespace

ChatSummary Summarize(const gemini::GenerateContentResponse* merged, const gemini::PromptFeedback* blocked,
                      bool reply_blocked) {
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
    Log().Errf("Server response feedback is nil");
  } else if (log::DefaultLogger().MinLevel <= log::DBG) {
    Log().Dbgf("Server response feedback is nil");
  }
  if (merged && merged->UsageMetadata) {
    s.Usage = *merged->UsageMetadata;
  } else {
    Log().Errf("Server response usage is nil");
  }
  return s;
}

}  // namespace brinmoor::exchange
