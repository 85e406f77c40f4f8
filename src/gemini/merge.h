// Builds the merged reply of a stream from its delivered chunks: the first
// chunk as it came, later ones joined candidate by candidate (same index),
// adjacent text parts run together. The prompt feedback stays the first
// chunk's; the usage is the last one any chunk carried, since the API sends
// running totals. Pure; one merger per stream, single-threaded.
#pragma once

#include <optional>

#include "gemini/types.h"

namespace brinmoor::gemini {

class ReplyMerger {
 public:
  // Adds one delivered chunk.
  void Add(const GenerateContentResponse& chunk);

  // The merged reply; null before the first chunk.
  const GenerateContentResponse* Merged() const { return merged_ ? &*merged_ : nullptr; }

 private:
  std::optional<GenerateContentResponse> merged_;
};

// Joins every run of adjacent text parts into one text part.
void JoinAdjacentText(std::vector<Part>& parts);

}  // namespace brinmoor::gemini
