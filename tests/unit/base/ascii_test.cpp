// Protocol tokens compared without regard to letter case, and media types.
#include <gtest/gtest.h>

#include "base/ascii.h"

namespace brinmoor {
namespace {

TEST(EqualFoldAscii, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualFoldAscii("Application/JSON", "application/json"));
  EXPECT_TRUE(EqualFoldAscii("", ""));
  EXPECT_FALSE(EqualFoldAscii("application/json", "application/jso"));
  EXPECT_FALSE(EqualFoldAscii("[", "{"));                // 0x5B and 0x7B differ by the case bit
  EXPECT_FALSE(EqualFoldAscii("\xc3\x89", "\xc3\xa9"));  // no folding beyond ASCII
}

TEST(Trim, DropsTheGivenBytesAtBothEndsOnly) {
  const struct {
    std::string_view in, chars, out;
  } cases[] = {
      {" \t a b \t ", kBlanks, "a b"},
      {"\r\n a \n", kBlanks, "\r\n a \n"},  // line ends are no blanks
      {"\r\n\v\f a\tb \n", kWhiteSpace, "a\tb"},
      {" \t ", kBlanks, ""},
      {"", kWhiteSpace, ""},
      {"x", kBlanks, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.chars), c.out) << c.in;
}

TEST(MediaType, DropsParametersAndBlanks) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"application/json", "application/json"},
      {"application/json; charset=utf-8", "application/json"},
      {" \ttext/event-stream \t;charset=UTF-8", "text/event-stream"},
      {"", ""},
      {";", ""},
      {"text/plain , x", "text/plain , x"},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaType(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brinmoor
