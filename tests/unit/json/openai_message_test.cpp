#include "json/openai_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brinmoor::json {
namespace {

struct ChatBodyCase {
  const char* label;
  std::string body;
  std::optional<std::vector<std::pair<std::string, std::string>>> want;  // nullopt: an error
};

class DecodeChatMessagesCase : public testing::TestWithParam<ChatBodyCase> {};

TEST_P(DecodeChatMessagesCase, DecodesTheChatBody) {
  const ChatBodyCase& c = GetParam();
  const Result<std::vector<OpenAIMessage>> got = DecodeChatMessages(c.body);
  if (!c.want) {
    EXPECT_FALSE(got.ok()) << "decoded " << c.body;
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const OpenAIMessage& m : *got) pairs.emplace_back(m.Role, m.Msg);
  EXPECT_EQ(pairs, *c.want);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeChatMessagesCase,
    testing::Values(
        ChatBodyCase{"Empty", "", std::nullopt}, ChatBodyCase{"OnlyWhiteSpace", " \r\n", std::nullopt},
        ChatBodyCase{"Null", "null", Pairs{}}, ChatBodyCase{"EmptyArray", "[]", Pairs{}},
        ChatBodyCase{"Object", R"({"role":"user","content":"hi"})", std::nullopt},
        ChatBodyCase{"String", R"("hi")", std::nullopt},
        ChatBodyCase{"NumberElement", R"([{"role":"user","content":"hi"},1])", std::nullopt},
        ChatBodyCase{"NullElement", R"([null])", std::nullopt}, ChatBodyCase{"ArrayElement", R"([[]])", std::nullopt},
        ChatBodyCase{"StringElement", R"(["hi"])", std::nullopt},
        ChatBodyCase{"NumberContent", R"([{"role":"user","content":5}])", std::nullopt},
        ChatBodyCase{"BoolRole", R"([{"role":false,"content":"x"}])", std::nullopt},
        ChatBodyCase{"Unterminated", R"([{"role":"user","content":"hi"})", std::nullopt},
        ChatBodyCase{"SyntaxError", R"([{"role":"user" "content":"hi"}])", std::nullopt},
        ChatBodyCase{"Conversation", R"([{"role":"user","content":"hi"},{"role":"model","content":"yo"}])",
                     Pairs{{"user", "hi"}, {"model", "yo"}}},
        ChatBodyCase{"CapitalKeys", R"([{"ROLE":"user","Content":"hi"}])", Pairs{{"user", "hi"}}},
        ChatBodyCase{"ExtraKey", R"([{"role":"user","content":"hi","id":7,"meta":{"content":"no"}}])",
                     Pairs{{"user", "hi"}}},
        ChatBodyCase{"NullMembers", R"([{"role":null,"content":null}])", Pairs{{"", ""}}},
        ChatBodyCase{"EmptyObject", R"([{}])", Pairs{{"", ""}}},
        ChatBodyCase{"RepeatedKey", R"([{"content":"a","content":"b"}])", Pairs{{"", "b"}}},
        ChatBodyCase{"RoleNotValidated", R"([{"role":"system","content":""}])", Pairs{{"system", ""}}},
        ChatBodyCase{"TrailingText", R"([{"role":"user","content":"hi"}] trailing {)", Pairs{{"user", "hi"}}},
        ChatBodyCase{"SecondArray", R"([][{"role":"x"}])", Pairs{}},
        ChatBodyCase{"TrailingNullAfterNull", "null null", Pairs{}},
        ChatBodyCase{"InvalidUtf8Content", "[{\"role\":\"user\",\"content\":\"a\xC3\"}]", Pairs{{"user", "a\uFFFD"}}}),
    [](const testing::TestParamInfo<ChatBodyCase>& info) { return std::string(info.param.label); });

TEST(DecodeChatMessagesCase, ManyMessagesKeepTheirOrder) {
  std::string body = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) body += ",";
    body += R"({"content":")" + std::to_string(i) + R"(","role":"r)" + std::to_string(i % 2) + R"("})";
  }
  body += "]";
  const Result<std::vector<OpenAIMessage>> got = DecodeChatMessages(body);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ((*got)[i].Msg, std::to_string(i));
    EXPECT_EQ((*got)[i].Role, "r" + std::to_string(i % 2));
  }
}

}  // namespace
}  // namespace brinmoor::json
