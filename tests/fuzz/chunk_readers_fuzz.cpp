// Holds the model client's two readers of a reply chunk to each other:
// ParseChunk (one pass over the fields the exchange uses, straight into the
// types) and ParseChunkTree (the whole event as a JSON tree, then mapped),
// which must give the same chunk or the same error text for every event.
// Random bytes seldom get past the first member of a chunk, so besides the
// input taken whole, its pieces (split at NUL bytes) are put in place of
// the values of a chunk shaped as the API sends it: the part texts, the
// finish reason, the index, safety ratings, citations, usage counts (with
// the thinking tokens) and prompt feedback each get odd values, escapes,
// nesting and repeated members where the one-pass reader reads them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gemini/chunk.h"
#include "gemini/types.h"

namespace {

namespace gemini = brinmoor::gemini;

// The chunk's text around its values: value i goes between kShape[i] and
// kShape[i + 1].
constexpr std::array<std::string_view, 15> kShape = {
    R"({"candidates":[{"content":{"parts":[{"text":)",
    R"(},{"text":)",
    R"(}],"role":)",
    R"(},"finishReason":)",
    R"(,"index":)",
    R"(,"safetyRatings":[{"category":)",
    R"(,"probability":)",
    R"(,"blocked":)",
    R"(}],"citationMetadata":{"citationSources":[{"startIndex":)",
    R"(,"uri":)",
    R"(}]}}],"usageMetadata":{"promptTokenCount":)",
    R"(,"candidatesTokenCount":)",
    R"(,"totalTokenCount":)",
    R"(,"thoughtsTokenCount":)",
    R"(},"promptFeedback":{"blockReason":)",
};
constexpr std::string_view kEnd = "}}";

// What a value that the input leaves out stands for: the usual one.
constexpr std::array<std::string_view, kShape.size()> kUsual = {R"("Hello")",
                                                                R"(" world")",
                                                                R"("model")",
                                                                R"("STOP")",
                                                                "0",
                                                                R"("HARM_CATEGORY_HARASSMENT")",
                                                                R"("NEGLIGIBLE")",
                                                                "false",
                                                                "3",
                                                                R"("https://example.com")",
                                                                "12",
                                                                "30",
                                                                "42",
                                                                "7",
                                                                R"("BLOCK_REASON_UNSPECIFIED")"};

void ExpectSameReading(std::string_view event) {
  const auto direct = gemini::ParseChunk(event);
  const auto tree = gemini::ParseChunkTree(event);
  FUZZ_CHECK(direct.ok() == tree.ok());
  if (!direct.ok()) {
    FUZZ_CHECK(direct.error().message() == tree.error().message());
    return;
  }
  FUZZ_CHECK(*direct == *tree);
}

// The chunk of kShape with the input's NUL-separated pieces as its values,
// in order; a piece that is empty keeps the usual value.
std::string ShapedChunk(std::string_view input) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at <= input.size() && pieces.size() < kUsual.size();) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    pieces.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kUsual.size(); ++i) {
    out += kShape[i];
    out += i < pieces.size() && !pieces[i].empty() ? pieces[i] : kUsual[i];
  }
  out += kEnd;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  ExpectSameReading(input);
  ExpectSameReading(ShapedChunk(input));
  return 0;
}
