// Turns one event of the model's reply stream into a GenerateContentResponse
// (the API's camelCase JSON, enum names mapped to codes) and decides whether
// a chunk is blocked. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "gemini/types.h"

namespace brinmoor::gemini {

// The chunk carried by one event's data. An event that is not a JSON object,
// holds a member of the wrong type, or carries a top-level "error" object
// (the API's way to fail mid-stream) gives an error. Unknown members are
// ignored; absent ones take their zero value.
Result<GenerateContentResponse> ParseChunk(std::string_view data);

// The one-pass reader that ParseChunk tries first, alone: the chunk, or
// nullopt where it leaves the event to the tree reader (every error, and
// the shapes it does not read exactly as the tree does). For tests.
std::optional<GenerateContentResponse> ScanChunk(std::string_view data);

// The same as ParseChunk, the slow way: the whole event as a JSON tree
// first, then mapped. ParseChunk reads the shapes the API sends directly and
// hands every other event to this; tests hold the two to each other.
Result<GenerateContentResponse> ParseChunkTree(std::string_view data);

// The error of a chunk the API blocked: its prompt feedback has a block
// reason ("blocked: prompt: BlockReasonSafety"), or else one of its
// candidates stopped for SAFETY or RECITATION ("blocked: candidate:
// FinishReasonSafety"). No error for any other chunk.
Error BlockedError(const GenerateContentResponse& chunk);

// The "code" of the top-level "error" object that an event's data carries
// (0 when that object has no numeric code); nullopt without such an object.
std::optional<int> ApiErrorCode(std::string_view data);

// The API's error body {"error":{"code":..,"message":..,"status":..}} as one
// text, "<status>: <message>"; the raw body (shortened) when it has no such
// object. For answers with an HTTP error status, whose code is known apart.
std::string ApiErrorText(std::string_view body);

}  // namespace brinmoor::gemini
