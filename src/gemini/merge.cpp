#include "gemini/merge.h"

namespace brinmoor::gemini {
namespace {

const Candidate* FindByIndex(const std::vector<Candidate>& list, std::int32_t index) {
  for (const Candidate& c : list) {
    if (c.Index == index) return &c;
  }
  return nullptr;
}

// Appends `from` to parts whose text runs are already joined, keeping them so.
void AppendJoined(std::vector<Part>& parts, const std::vector<Part>& from) {
  for (const Part& p : from) {
    if (p.IsText && !parts.empty() && parts.back().IsText) {
      parts.back().Text += p.Text;
    } else {
      parts.push_back(p);
    }
  }
}

// The candidate's parts end up joined, as if the new parts were appended
// and then every run of text joined.
void Join(Candidate& into, const Candidate& from) {
  if (into.Content) {
    // Only the first chunk's parts can still be apart (it was taken as it came).
    JoinAdjacentText(into.Content->Parts);
    if (from.Content) AppendJoined(into.Content->Parts, from.Content->Parts);
  } else if (from.Content) {
    into.Content = gemini::Content{from.Content->Role, {}};
    into.Content->Parts.reserve(from.Content->Parts.size());
    AppendJoined(into.Content->Parts, from.Content->Parts);
  }
  into.FinishReason = from.FinishReason;
  into.SafetyRatings = from.SafetyRatings;
  into.CitationSources.insert(into.CitationSources.end(), from.CitationSources.begin(), from.CitationSources.end());
}

}  // namespace

void JoinAdjacentText(std::vector<Part>& parts) {
  // In place: a run of text collects into its first part.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].IsText && kept != 0 && parts[kept - 1].IsText) {
      parts[kept - 1].Text += parts[i].Text;
    } else {
      if (kept != i) parts[kept] = std::move(parts[i]);
      ++kept;
    }
  }
  parts.resize(kept);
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
