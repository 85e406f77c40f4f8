/*
 * Pins how a request target is split and decoded by ParseTarget, and how EscapePath encodes bytes
 * for use in a path.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace {

using brinmoor::http::EscapePath;
using brinmoor::http::ParseTarget;

// The first '?' splits the target, so "/x?a=1?b" keeps "a=1?b" as its query. An absolute URL loses
// scheme and host.
TEST(ParseTarget, DecodesThePathAndKeepsTheQueryRaw) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", "/", ""},
      {"/x?a=1", "/x", "a=1"},
      {"/x?", "/x", ""},
      {"/a%20b?q=%20", "/a b", "q=%20"},
      {"/a%2Fb", "/a/b", ""},
      {"/a%0Ab", "/a\nb", ""},
      {"/a+b", "/a+b", ""},
      {"/x?a=1?b", "/x", "a=1?b"},
      {"http://example.com/p%41th?z", "/pAth", "z"},
      {"http://example.com", "", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = ParseTarget(c.target);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.query);
  }
  // Bad or cut-short escapes, a missing leading slash and an empty scheme are errors.
  for (const char* bad : {"/%zz", "/%4", "nope", "://x/"}) EXPECT_FALSE(ParseTarget(bad)) << bad;
}

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/tutor"), "/tutor");
  EXPECT_EQ(EscapePath("/a b/c"), "/a%20b/c");
  // Encoding CR and LF keeps a path from starting a new header line.
  EXPECT_EQ(EscapePath("/x\r\nSet-Cookie: a=b"), "/x%0D%0ASet-Cookie:%20a=b");
  EXPECT_EQ(EscapePath("/\\evil.com"), "/%5Cevil.com");
  EXPECT_EQ(EscapePath("/100%?#"), "/100%25%3F%23");
  EXPECT_EQ(EscapePath("/-_.~$&+,/:;=@"), "/-_.~$&+,/:;=@");
  EXPECT_EQ(EscapePath("/\xc3\xa9"), "/%C3%A9");
}

}  // namespace
