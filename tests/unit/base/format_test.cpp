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
