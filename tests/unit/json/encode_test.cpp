/*
 * Checks the JSON encoder from single strings up to nested objects. A table of escape cases is run
 * twice, each case alone and then padded on both sides, and random bytes are encoded and read back
 * with Boost.JSON. The writer tests append to one string in call order, closing each nested writer
 * before its parent is used again.
 */
#include "json/encode.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/utf8.h"

namespace brinmoor::json {
namespace {

using namespace std::string_literals;

// want includes the enclosing quotes. name becomes part of the test name, so it must be unique and
// hold only letters and digits.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;
};

class EncodeStringCase : public testing::TestWithParam<EscapeCase> {};

TEST_P(EncodeStringCase, EscapesAsTheStandardEncoder) { EXPECT_EQ(EncodeString(GetParam().in), GetParam().want); }

// Plain runs are scanned a block at a time: the same escapes wherever a case
// falls in a longer text, across block edges and in the tail after them.
TEST_P(EncodeStringCase, SameEscapesAtAnyOffsetInALongerText) {
  const std::string& in = GetParam().in;
  // Drops the enclosing quotes, so the escaped text can be set between the padding.
  const std::string inner = GetParam().want.substr(1, GetParam().want.size() - 2);
  // Offsets up to 33 pass two 16-byte blocks and one byte more, and the tail lengths fall just
  // below, on and above a block. The padding is ASCII, so it can never complete a cut-short
  // sequence in a case.
  for (size_t before = 0; before <= 33; ++before) {
    for (size_t after : {0, 1, 15, 16, 17, 40}) {
      const std::string head(before, 'h'), tail(after, 't');
      EXPECT_EQ(EncodeString(head + in + tail), "\"" + head + inner + tail + "\"") << before << " + " << after;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, EncodeStringCase,
    testing::Values(EscapeCase{"Empty", "", R"("")"},
                    EscapeCase{"Plain", "plain text / slash", R"("plain text / slash")"},
                    EscapeCase{"QuoteBackslash", R"(a"b\c)", R"("a\"b\\c")"},
                    EscapeCase{"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
                    EscapeCase{"OtherControls", "\x01\x1f\x0b"s, R"("\u0001\u001f\u000b")"},
                    EscapeCase{"Nul", "a\0b"s, R"("a\u0000b")"}, EscapeCase{"DelUnchanged", "\x7f", "\"\x7f\""},
                    EscapeCase{"HtmlSafe", "<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
                    EscapeCase{"LineSeparators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
                    EscapeCase{"NeighbourOfSeparatorsUnchanged", "\u2027\u202a", "\"\u2027\u202a\""},
                    EscapeCase{"NonAsciiUnchanged", "héllo 世界 😀", "\"héllo 世界 😀\""},
                    EscapeCase{"NonAsciiRunWithEscapesInside", "世界\u2028世\xff界😀\xE4\xB8",
                               R"("世界\u2028世\ufffd界😀\ufffd\ufffd")"},
                    EscapeCase{"ReplacementCharUnchanged", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
                    EscapeCase{"InvalidByte",
                               "a\xff"
                               "b",
                               R"("a\ufffdb")"},
                    EscapeCase{"LoneContinuation", "\x80", R"("\ufffd")"},
                    EscapeCase{"TruncatedSequence", "a\xE2\x82", R"("a\ufffd\ufffd")"},
                    EscapeCase{"TruncatedThenAscii", "\xE2\x82z", R"("\ufffd\ufffdz")"},
                    EscapeCase{"EncodedSurrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
                    EscapeCase{"Overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
                    EscapeCase{"AboveUnicode", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
                    EscapeCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
                    EscapeCase{"ThreeByteEdgesUnchanged",
                               "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xE1\x80\x80",
                               "\"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xE1\x80\x80\""},
                    EscapeCase{"ThreeByteOverlongAndBadContinuation", "\xE0\x9F\xBF\xE4\xB8z\xE4\xC0\x80",
                               R"("\ufffd\ufffd\ufffd\ufffd\ufffdz\ufffd\ufffd\ufffd")"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(ObjectWriter, ContentAndUsageEvents) {
  std::string content;
  // The writer works on the caller's string, which is compared only after Close.
  ObjectWriter c(content);
  c.String("content", "<b>\n");
  c.Close();
  EXPECT_EQ(content, R"({"content":"\u003cb\u003e\n"})");

  std::string usage;
  ObjectWriter u(usage);
  // Calls chain, and members appear in call order. A zero count is written out, not left out.
  u.Int("PromptTokenCount", 12)
      .Int("CachedContentTokenCount", 0)
      .Int("CandidatesTokenCount", 7)
      .Int("TotalTokenCount", 19);
  u.Close();
  EXPECT_EQ(usage,
            R"({"PromptTokenCount":12,"CachedContentTokenCount":0,"CandidatesTokenCount":7,"TotalTokenCount":19})");
}

TEST(ObjectWriter, NestedValuesInWrittenOrder) {
  std::string out;
  ObjectWriter o(out);
  o.String("z", "first");
  {
    // f, ratings and r all write into out, so they must be closed innermost first: r before
    // ratings goes on, ratings before f, and f before o.
    ObjectWriter f = o.Object("feedback");
    f.Int("BlockReason", 0);
    ArrayWriter ratings = f.Array("SafetyRatings");
    ObjectWriter r = ratings.Object();
    r.Int("Category", 8).Int("Probability", 1).Bool("Blocked", false);
    r.Close();
    // The smallest 64-bit value has no positive counterpart, so code that negates it before
    // printing digits would overflow. Raw adds its text unquoted, which makes 0.8 a number.
    ratings.Int(std::numeric_limits<std::int64_t>::min()).Bool(true).Null().String("a\"").Raw("0.8");
    ratings.Array().Close();
    ratings.Close();
    f.Null("none").Raw("raw", "{}");
    f.Close();
  }
  o.Object("empty").Close();
  o.Int("max", std::numeric_limits<std::int64_t>::max());
  // Key writes the escaped name and gives back something AppendString can append to, so a value
  // can be written without a method of its own.
  AppendString(o.Key("<key>"), "v");
  o.Close();
  EXPECT_EQ(
      out,
      R"({"z":"first","feedback":{"BlockReason":0,"SafetyRatings":[{"Category":8,"Probability":1,"Blocked":false},)"
      R"(-9223372036854775808,true,null,"a\"",0.8,[]],"none":null,"raw":{}},"empty":{},)"
      R"("max":9223372036854775807,"\u003ckey\u003e":"v"})");
}

// Any bytes at all come out as JSON that a strict parser reads back as the
// same text with invalid UTF-8 replaced, on one line.
TEST(EncodeStringCase, RandomBytesRoundTrip) {
  // The seed is fixed and the engine's output is defined by the standard, so a failing round comes
  // back on each run.
  std::mt19937 rng(20240611);
  // Holds lead and continuation bytes as well as whole sequences, so random picks form valid,
  // cut-short and misplaced UTF-8.
  const std::string alphabet =
      "ab<>&\"\\\n\t\x01\x7f\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xED\xA0\xFF\x80\xBF\xC0\xE0\xE4\xB8\x96\x9F\xEF";
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    const int len = static_cast<int>(rng() % 72);  // past a few 16-byte blocks
    for (int k = 0; k < len; ++k) in.push_back(alphabet[rng() % alphabet.size()]);
    const std::string encoded = EncodeString(in);
    // A raw line feed or HTML character must not survive; they may appear only as escapes.
    ASSERT_EQ(encoded.find_first_of("\n<>&"), std::string::npos) << encoded;
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(encoded, ec);
    ASSERT_FALSE(ec) << encoded;
    // The expected text comes from AppendValidUtf8, not from the encoder, so both must agree on
    // how many replacements a broken sequence gets.
    std::string want;
    AppendValidUtf8(want, in);
    ASSERT_EQ(std::string(v.as_string()), want) << encoded;
  }
}

}  // namespace
}  // namespace brinmoor::json
