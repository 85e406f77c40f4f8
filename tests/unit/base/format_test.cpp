// Escaping for log records and quoted texts; secrets out of outside text.
#include <gtest/gtest.h>

#include "base/format.h"

namespace brinmoor {
namespace {

TEST(EscapeControls, EscapesControlCharactersOnly) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain text, \"quoted\" and back\\slash", "plain text, \"quoted\" and back\\slash"},
      {"\xe4\xbd\xa0\xe5\xa5\xbd \xff\xfe", "\xe4\xbd\xa0\xe5\xa5\xbd \xff\xfe"},  // UTF-8 and stray bytes as they are
      {"a\nb", "a\\nb"},
      {"\r\n\t", "\\r\\n\\t"},
      {"\x1b[8mhidden", "\\x1b[8mhidden"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"\x1f\x7f\x20", "\\x1f\\x7f "},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

// U+0085, U+2028 and U+2029 end a line for many viewers: escaped as the
// controls are, in both forms; their neighbours and broken sequences stay.
TEST(EscapeControls, EscapesLineSeparatorsLikeControls) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"a\xC2\x85"
       "b",
       "a\\u0085b"},
      {"a\xE2\x80\xA8"
       "b",
       "a\\u2028b"},
      {"a\xE2\x80\xA9"
       "b",
       "a\\u2029b"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xC2\x85", "\\u2028\\u2029\\u0085"},
      {"\xE2\x80\xA8\n", "\\u2028\\n"},
      // After a stray byte the separator is still one to a viewer.
      {"\xF0\xE2\x80\xA8", "\xF0\\u2028"},
      {"\xE2\xC2\x85", "\xE2\\u0085"},
      // Neighbours, other characters and cut-off sequences unchanged.
      {"\xC2\x84 \xC2\xA0 \xE2\x80\xA7 \xE2\x80\xAA \xE2\x82\xAC",
       "\xC2\x84 \xC2\xA0 \xE2\x80\xA7 \xE2\x80\xAA \xE2\x82\xAC"},
      {"\xE2\x80", "\xE2\x80"},
      {"\xC2", "\xC2"},
      {"\x85\xA8\xA9", "\x85\xA8\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
    EXPECT_EQ(Quote(c.in), "\"" + std::string(c.out) + "\"") << c.in;
  }
}

TEST(Quote, QuotesAndEscapes) {
  EXPECT_EQ(Quote("a\"b\\c\n\x1b"), "\"a\\\"b\\\\c\\n\\x1b\"");
  EXPECT_EQ(Quote(""), "\"\"");
}

TEST(RedactSecret, ReplacesEveryWholeOccurrence) {
  const struct {
    std::string_view text, secret, out;
  } cases[] = {
      {"key k3y in k3yk3y", "k3y", "key [redacted] in [redacted][redacted]"},
      {"no secret here", "k3y", "no secret here"},
      {"half of it: k3", "k3y", "half of it: k3"},
      {"an empty secret", "", "an empty secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecret(c.text, c.secret), c.out) << c.text;
}

}  // namespace
}  // namespace brinmoor
