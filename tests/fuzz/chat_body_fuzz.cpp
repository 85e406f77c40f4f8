// Fuzzes the decoding of a chat request body (DecodeChatMessages). The
// decoded messages must be valid UTF-8, and what the service writes of them
// with its encoder must be safe JSON that decodes back to the same messages.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/openai_message.h"

namespace {

using brinmoor::json::OpenAIMessage;

bool Same(const std::vector<OpenAIMessage>& a, const std::vector<OpenAIMessage>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Role != b[i].Role || a[i].Msg != b[i].Msg) return false;
  }
  return true;
}

std::string Encode(const std::vector<OpenAIMessage>& messages) {
  std::string out;
  brinmoor::json::ArrayWriter a(out);
  for (const OpenAIMessage& m : messages) {
    auto o = a.Object();
    o.String("role", m.Role).String("content", m.Msg);
    o.Close();
  }
  a.Close();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = brinmoor::json;
  const std::string_view body = fuzz::AsText(data, size);
  const auto decoded = json::DecodeChatMessages(body);
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.error().message().empty());
    return 0;
  }
  const std::vector<OpenAIMessage>& messages = *decoded;
  // Every message comes from an object of the array.
  FUZZ_CHECK(messages.size() <= static_cast<std::size_t>(std::count(body.begin(), body.end(), '{')));
  for (const OpenAIMessage& m : messages) {
    FUZZ_CHECK(fuzz::IsValidUtf8(m.Role));
    FUZZ_CHECK(fuzz::IsValidUtf8(m.Msg));
  }

  // Read as a whole document, the body means the same when it is one.
  std::vector<OpenAIMessage> whole;
  std::array<json::StringField, 2> fields;
  const brinmoor::Error whole_err =
      json::BindArrayOfStringFields(body, json::Document::kWhole, [&]() -> std::span<const json::StringField> {
        OpenAIMessage& m = whole.emplace_back();
        fields = {json::StringField{"role", &m.Role}, json::StringField{"content", &m.Msg}};
        return fields;
      });
  if (!whole_err) FUZZ_CHECK(Same(whole, messages));

  const std::string encoded = Encode(messages);
  FUZZ_CHECK(fuzz::IsSafeJsonText(encoded));
  const auto again = json::DecodeChatMessages(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(Same(*again, messages));
  return 0;
}
