#include "gemini/merge.h"

namespace brinmoor::gemini {
namespace {

const Candidate* FindByIndex(const std::vector<Candidate>& list, std::int32_t index) {
  for (const Candidate& c : list) {
    if (c.Index == index) return &c;
  }
  return nullptr;
}

void Join(Candidate& into, const Candidate& from) {
  if (from.Content) {
    if (!into.Content) {
      into.Content = from.Content;
    } else {
      into.Content->Parts.insert(into.Content->Parts.end(), from.Content->Parts.begin(), from.Content->Parts.end());
    }
  }
  if (into.Content) JoinAdjacentText(into.Content->Parts);
  into.FinishReason = from.FinishReason;
  into.SafetyRatings = from.SafetyRatings;
  into.CitationSources.insert(into.CitationSources.end(), from.CitationSources.begin(), from.CitationSources.end());
}

}  // namespace

void JoinAdjacentText(std::vector<Part>& parts) {
  std::vector<Part> out;
  out.reserve(parts.size());
  for (Part& p : parts) {
    if (p.IsText && !out.empty() && out.back().IsText) {
      out.back().Text += p.Text;
    } else {
      out.push_back(std::move(p));
    }
  }
  parts = std::move(out);
}

void ReplyMerger::Add(const GenerateContentResponse& chunk) {
  if (!merged_) {
    merged_ = chunk;
    return;
  }
  for (Candidate& c : merged_->Candidates) {
    if (const Candidate* next = FindByIndex(chunk.Candidates, c.Index)) Join(c, *next);
  }
  if (chunk.UsageMetadata) merged_->UsageMetadata = chunk.UsageMetadata;
}

}  // namespace brinmoor::gemini
