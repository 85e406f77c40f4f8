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
