// How long an error answer of the model API asks its caller to wait before
// trying again: the "Retry-After" field (delta-seconds), or the retryDelay
// of a google.rpc.RetryInfo detail in the error's body ("37s", "1.5s").
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace brinmoor::gemini {

// The wait a "Retry-After" value asks for; nullopt for an absent or
// unreadable value (an HTTP date among them).
std::optional<std::chrono::milliseconds> RetryAfterField(std::string_view value);

// The retryDelay of the first RetryInfo detail of an error body; nullopt
// when the body holds none that can be read.
std::optional<std::chrono::milliseconds> RetryInfoDelay(std::string_view body);

}  // namespace brinmoor::gemini
