/*
 * Appends the usage counts to the caller's string, bare or with field names; ThoughtsTokenCount
 * appears in neither form.
 */
#include "gemini/types.h"

#include "base/format.h"

namespace brinmoor::gemini {

void UsageMetadata::Format(std::string& out, bool plus) const {
  if (plus) {
    out += Sprintf("{PromptTokenCount:%d CachedContentTokenCount:%d CandidatesTokenCount:%d TotalTokenCount:%d}",
                   PromptTokenCount, CachedContentTokenCount, CandidatesTokenCount, TotalTokenCount);
  } else {
    // Without names only position tells the counts apart, so their order matters.
    out += Sprintf("{%d %d %d %d}", PromptTokenCount, CachedContentTokenCount, CandidatesTokenCount, TotalTokenCount);
  }
}

}  // namespace brinmoor::gemini
