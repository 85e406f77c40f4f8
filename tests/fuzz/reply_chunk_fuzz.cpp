// Fuzzes the mapping of one event of the model's reply to a chunk: ParseChunk,
// then BlockedError and the merger as the model client applies them, and
// ApiErrorText over the same bytes as an error body. Nothing may throw;
// ParseChunk's direct reading agrees with the tree path (same chunk or same
// error text); a chunk is blocked exactly for a block reason or a SAFETY or
// RECITATION finish; merging a chunk into itself keeps its candidates and
// doubles their text.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gemini/chunk.h"
#include "gemini/merge.h"
#include "gemini/types.h"

namespace {

namespace gemini = brinmoor::gemini;

std::string AllText(const gemini::Candidate& c) {
  std::string out;
  if (c.Content) {
    for (const gemini::Part& p : c.Content->Parts) out += p.Text;
  }
  return out;
}

const gemini::Candidate* FirstWithIndex(const gemini::GenerateContentResponse& r, std::int32_t index) {
  for (const gemini::Candidate& c : r.Candidates) {
    if (c.Index == index) return &c;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view event = fuzz::AsText(data, size);

  // The same bytes as the body of an error answer: must not throw.
  (void)gemini::ApiErrorText(event);

  const auto parsed = gemini::ParseChunk(event);
  const auto tree = gemini::ParseChunkTree(event);
  FUZZ_CHECK(parsed.ok() == tree.ok());
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.error().message().empty());
    FUZZ_CHECK(parsed.error().message() == tree.error().message());
    return 0;
  }
  FUZZ_CHECK(*parsed == *tree);
  const gemini::GenerateContentResponse& chunk = *parsed;

  bool want_blocked = chunk.PromptFeedback && chunk.PromptFeedback->BlockReason != gemini::BlockReason::kUnspecified;
  const bool by_prompt = want_blocked;
  for (const gemini::Candidate& c : chunk.Candidates) {
    want_blocked = want_blocked || c.FinishReason == gemini::FinishReason::kSafety ||
                   c.FinishReason == gemini::FinishReason::kRecitation;
  }
  const brinmoor::Error blocked = gemini::BlockedError(chunk);
  FUZZ_CHECK(static_cast<bool>(blocked) == want_blocked);
  if (blocked) {
    FUZZ_CHECK(blocked.message().starts_with(by_prompt ? "blocked: prompt: " : "blocked: candidate: "));
  }

  gemini::ReplyMerger merger;
  merger.Add(chunk);
  FUZZ_CHECK(merger.Merged() != nullptr && *merger.Merged() == chunk);
  merger.Add(chunk);
  const gemini::GenerateContentResponse& merged = *merger.Merged();
  FUZZ_CHECK(merged.Candidates.size() == chunk.Candidates.size());
  FUZZ_CHECK(merged.PromptFeedback == chunk.PromptFeedback);
  FUZZ_CHECK(merged.UsageMetadata == chunk.UsageMetadata);
  for (std::size_t i = 0; i < merged.Candidates.size(); ++i) {
    const gemini::Candidate* joined = FirstWithIndex(chunk, chunk.Candidates[i].Index);
    FUZZ_CHECK(AllText(merged.Candidates[i]) == AllText(chunk.Candidates[i]) + AllText(*joined));
  }
  if (chunk.UsageMetadata) {
    std::string plain, named;
    chunk.UsageMetadata->Format(plain, false);
    chunk.UsageMetadata->Format(named, true);
    FUZZ_CHECK(plain.starts_with('{') && plain.ends_with('}') && named.size() > plain.size());
  }
  return 0;
}
