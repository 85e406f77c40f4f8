// The bytes of the chat answer's event stream: content events, the error
// event of a failed reply, the usage event and the end marker, each written
// whole with one write. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "gemini/types.h"

namespace brinmoor::gemini {
struct ReplyFault;
}

namespace brinmoor::exchange {

// "data: [DONE]", with no line break after it: the last bytes of every stream.
inline constexpr std::string_view kDoneMarker = "data: [DONE]";

// "data: {"content":<text>}\n\n".
std::string ContentEvent(std::string_view text);
// The same event appended to `out`, so that a buffer can be reused.
void AppendContentEvent(std::string& out, std::string_view text);

// "data: " + the usage object + "\n\n".
std::string UsageEvent(const gemini::UsageMetadata& usage);

// "data: {"error":{"status":<status>,"message":<text>}}\n\n": the model's
// reply failed; sent before the usage event.
std::string ErrorEvent(int status, std::string_view message);

// The error event for a reply that ended with `fault`; `fault` of kind
// kNone stands for a failure of the service's own while relaying. The
// message is a short reason for the person chatting: no key, no address of
// the model API, no internal detail.
std::string ReplyFaultEvent(const gemini::ReplyFault& fault);

// The usage object: the four counts under their field names, in order.
void AppendUsageJSON(std::string& out, const gemini::UsageMetadata& usage);

}  // namespace brinmoor::exchange
