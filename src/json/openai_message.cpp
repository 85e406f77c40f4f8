/*
 * Hands the body to BindArrayOfStringFields, whose callback appends one message per element and
 * points the two fields at its strings.
 */
#include "json/openai_message.h"

#include <array>

#include "json/decode.h"

namespace brinmoor::json {

Result<std::vector<OpenAIMessage>> DecodeChatMessages(std::string_view body) {
  std::vector<OpenAIMessage> messages;
  std::array<StringField, 2> fields;
  const Error err = BindArrayOfStringFields(body, Document::kFirstValue, [&]() -> std::span<const StringField> {
    OpenAIMessage& m = messages.emplace_back();
    // Rebuilt per element: emplace_back may move earlier messages.
    fields = {StringField{"role", &m.Role}, StringField{"content", &m.Msg}};
    return fields;
  });
  if (err) return err;
  return messages;
}

}  // namespace brinmoor::json
