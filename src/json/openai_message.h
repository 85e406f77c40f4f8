// One message of the chat request body, and the decoding of that body. The
// same record shape is the browser's stored conversation record.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brinmoor::json {

struct OpenAIMessage {
  std::string Role;  // JSON key "role"
  std::string Msg;   // JSON key "content"
};

// Decodes a chat request body: the first JSON value of `body` (whatever
// follows it is ignored) must be an array of objects, each bound like
// BindStringFields to "role" and "content", or `null` (no messages). An
// empty body, any other value, and an element that is not an object
// (`null` included) are errors.
Result<std::vector<OpenAIMessage>> DecodeChatMessages(std::string_view body);

}  // namespace brinmoor::json
