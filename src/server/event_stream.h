// The bytes of the chat answer's event stream: content events, the usage
// event and the end marker, each written whole with one write. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "gemini/types.h"

namespace brinmoor::server {

// "data: [DONE]", with no line break after it: the last bytes of every stream.
inline constexpr std::string_view kDoneMarker = "data: [DONE]";

// "data: {"content":<text>}\n\n".
std::string ContentEvent(std::string_view text);

// "data: " + the usage object + "\n\n".
std::string UsageEvent(const gemini::UsageMetadata& usage);

// The usage object: the four counts under their field names, in order.
void AppendUsageJSON(std::string& out, const gemini::UsageMetadata& usage);

}  // namespace brinmoor::server
