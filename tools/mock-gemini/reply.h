// The bytes the stand-in model answers with: the texts of a scripted reply,
// each chunk as a GenerateContentResponse in the API's camelCase JSON, the
// event framing, and Google's error bodies. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script.h"

namespace mock_gemini {

// The part texts of each chunk of the reply, in order. A stamped reply has
// one empty part per chunk: its text is written at send time.
std::vector<std::vector<std::string>> ChunkTexts(const Script& script);

// The fixed figures of the usage records: the prompt costs this much and
// every chunk adds kTokensPerChunk candidate tokens.
inline constexpr int kPromptTokens = 12;
inline constexpr int kTokensPerChunk = 3;

// What every chunk of one reply shares.
struct ReplyIds {
  std::string model_version;
  std::string response_id;
};

// Chunk `index` (0-based) of `count` as one line of compact JSON.
std::string ChunkJson(const Script& script, const std::vector<std::string>& parts, int index, int count,
                      const ReplyIds& ids);

// The single chunk of a reply whose prompt was blocked for `reason`.
std::string BlockedPromptJson(const Script& script, std::string_view reason, const ReplyIds& ids);

// The data of the event sent by `malformed` and `errorevent`.
inline constexpr std::string_view kMalformedData = R"({"candidates":[{"content":{"parts":[{"text":"half)";
inline constexpr std::string_view kErrorEventData =
    R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})";

// `message` with the API key repeated, as a careless gateway writes it.
std::string EchoKey(std::string_view message, std::string_view key);

// The data of the event sent by `errorevent`, its message repeating
// `echoed_key` unless that is empty.
std::string ErrorEventData(std::string_view echoed_key);

// "data: " + data + separator.
std::string Event(std::string_view data, std::string_view sep);

// Google's canonical status name for an HTTP status ("RESOURCE_EXHAUSTED").
std::string_view StatusName(int code);
// A reason phrase for the status line.
std::string_view ReasonPhrase(int code);
// The message Google gives with a status when nothing more specific applies.
std::string_view DefaultMessage(int code);

// Google's error body, pretty-printed over several lines as Google sends it.
// `reason` non-empty adds an ErrorInfo detail with that reason; a 429, or
// any code with a `retry_delay`, also carries a RetryInfo detail (27s for a
// 429 without one).
std::string ErrorBody(int code, std::string_view message, std::string_view reason = {},
                      std::string_view retry_delay = {});

// The current time on CLOCK_REALTIME in microseconds since the Unix epoch.
std::int64_t NowMicros();

// A random response ID like the API's.
std::string NewResponseId();

// JSON string contents with the standard escapes; UTF-8 passes unchanged.
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace mock_gemini
