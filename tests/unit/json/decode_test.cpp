/*
 * Pins how BindStringFields reads a JSON object into named string fields. Bind wraps it for a
 * two-field Record whose defaults reveal which fields were left alone. Most rules sit in one table
 * of cases run by a single parameterised test; the tests after it build their text in code, for
 * sweeps over positions, field order, presence flags, letter folding, deep nesting and long
 * strings.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brinmoor::json {
namespace {

using namespace std::string_literals;

// A record like an agent definition: two text fields with defaults.
struct Record {
  // The defaults are not empty, so an untouched field can be told from one that was bound to an
  // empty string.
  std::string name = "default-name";
  std::string color = "default-color";
};

// Each key is paired with a pointer into r, and decoding writes through it. The spelling given
// here is also the one in error messages: the input key "primarycolor" is reported as
// "primaryColor".
Error Bind(std::string_view text, Record& r, Document doc = Document::kWhole) {
  return BindStringFields(text, doc, {{"name", &r.name}, {"primaryColor", &r.color}});
}

// One row of the table. want_error has three states: nullopt means the text must decode, a message
// must match exactly, and an empty message accepts whatever error comes. The wanted fields default
// to Record's own defaults, so a row names only what the input changes; keep the two in step.
struct BindCase {
  const char* label;
  std::string text;
  Document doc;
  std::optional<std::string> want_error;  // nullopt: decodes
  std::string want_name = "default-name";
  std::string want_color = "default-color";
};

// The plain TESTs below share only this name. They take no BindCase, and the rows run under the
// prefix Cases/.
class BindStringFieldsCase : public testing::TestWithParam<BindCase> {};

TEST_P(BindStringFieldsCase, FollowsTheStandardDecoder) {
  const BindCase& c = GetParam();
  Record r;
  const Error err = Bind(c.text, r, c.doc);
  if (c.want_error) {
    // Error converts to true when it holds a failure, so this line requires one.
    ASSERT_TRUE(err) << "decoded " << c.text;
    if (!c.want_error->empty()) {
      EXPECT_EQ(err.message(), *c.want_error);
    }
    // The record is not looked at after an expected error, so these cases promise nothing about
    // fields already written by then.
    return;
  }
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.name, c.want_name);
  EXPECT_EQ(r.color, c.want_color);
}

const auto kWhole = Document::kWhole;
const auto kFirst = Document::kFirstValue;
// Engaged, unlike the {} in other rows, so the case must fail; only the comparison of the message
// is skipped.
const std::optional<std::string> kAnyError = "";

INSTANTIATE_TEST_SUITE_P(
    Cases, BindStringFieldsCase,
    testing::Values(
        // Keys and fields.
        BindCase{"ExactKeys", R"({"name":"n","primaryColor":"#fff"})", kWhole, {}, "n", "#fff"},
        BindCase{"CapitalKeys", R"({"NAME":"n","PrimaryCOLOR":"#fff"})", kWhole, {}, "n", "#fff"},
        BindCase{"EmptyObjectKeepsDefaults", R"({})", kWhole, {}},
        BindCase{
            "UnknownKeysIgnored", R"({"other":5,"x":{"name":[1,{"name":"deep"}]},"name":"top"})", kWhole, {}, "top"},
        BindCase{"EscapedKey", R"({"n\u0061me":"n"})", kWhole, {}, "n"},
        BindCase{"NonFoldingLetterNoMatch", "{\"n\xC3\xA1me\":\"n\"}", kWhole, {}},
        // Repeated keys and null.
        BindCase{"RepeatedKeyLaterWins", R"({"name":"a","name":"b"})", kWhole, {}, "b"},
        BindCase{"RepeatedFoldedKeyLaterWins", R"({"name":"a","Name":"b","NAME":"c"})", kWhole, {}, "c"},
        BindCase{"ExactThenFoldedThenExact", R"({"name":"a","NAME":"b","name":"c"})", kWhole, {}, "c"},
        BindCase{"NullKeepsDefault", R"({"name":null})", kWhole, {}},
        BindCase{"NullAfterValueKeepsValue", R"({"name":"a","name":null})", kWhole, {}, "a"},
        BindCase{"WholeDocumentNull", "null", kWhole, {}},
        // Types.
        BindCase{"NumberField", R"({"name":5})", kWhole,
                 "json: cannot unmarshal number into field \"name\" of type string"},
        BindCase{"BoolField", R"({"name":true})", kWhole,
                 "json: cannot unmarshal bool into field \"name\" of type string"},
        BindCase{"ObjectField", R"({"name":{"name":"x"}})", kWhole,
                 "json: cannot unmarshal object into field \"name\" of type string"},
        BindCase{"ArrayField", R"({"primarycolor":["x"]})", kWhole,
                 "json: cannot unmarshal array into field \"primaryColor\" of type string"},
        BindCase{"WrongTypeThenString", R"({"name":1,"name":"x"})", kWhole, kAnyError},
        BindCase{"TopLevelArray", R"([{"name":"x"}])", kWhole,
                 "json: cannot unmarshal array into a value of type object"},
        BindCase{"TopLevelString", R"("x")", kWhole, "json: cannot unmarshal string into a value of type object"},
        BindCase{"TopLevelNumber", "1", kWhole, kAnyError},
        BindCase{"SyntaxErrorBeforeTypeError", R"({"name":5,})", kWhole, "invalid JSON: syntax error"},
        // Document boundaries.
        BindCase{"TrailingWhiteSpace", "{\"name\":\"n\"} \t\r\n", kWhole, {}, "n"},
        BindCase{"LeadingWhiteSpace", " \n{\"name\":\"n\"}", kWhole, {}, "n"},
        BindCase{"TrailingText", R"({"name":"n"} x)", kWhole, "invalid character 'x' after top-level value"},
        BindCase{"SecondValue", R"({}{})", kWhole, "invalid character '{' after top-level value"},
        BindCase{"TrailingTextFirstValue", R"({"name":"n"} x)", kFirst, {}, "n"},
        BindCase{"SecondValueFirstValue", R"({"name":"n"}{"name":"m"})", kFirst, {}, "n"},
        BindCase{"Empty", "", kWhole, "unexpected end of JSON input"},
        BindCase{"EmptyFirstValue", "", kFirst, "unexpected end of JSON input"},
        BindCase{"OnlyWhiteSpace", " \n", kWhole, "unexpected end of JSON input"},
        BindCase{"Unterminated", R"({"name":"n")", kFirst, "unexpected end of JSON input"},
        BindCase{"ByteOrderMark", "\xEF\xBB\xBF{}", kWhole, kAnyError},
        BindCase{"Comment", "{} // note", kWhole, kAnyError},
        BindCase{"RawControlCharacter", "{\"name\":\"a\tb\"}", kWhole, kAnyError},
        // Text content.
        BindCase{"Escapes", R"({"name":"a\"\\\/\b\f\n\r\t\u00e9\u4e16"})", kWhole, {}, "a\"\\/\b\f\n\r\t\u00e9\u4e16"},
        BindCase{"NonAsciiKept", "{\"name\":\"未名 😀\"}", kWhole, {}, "未名 😀"},
        BindCase{"InvalidUtf8Replaced",
                 "{\"name\":\"a\xFF"
                 "b\xE2\x82\"}",
                 kWhole,
                 {},
                 "a\uFFFDb\uFFFD\uFFFD"},
        BindCase{"InvalidUtf8NextToEscape", "{\"name\":\"\xE2\x82\\u00e9\"}", kWhole, {}, "\uFFFD\uFFFD\u00e9"},
        BindCase{"EncodedSurrogateReplaced", "{\"name\":\"\xED\xA0\x80\"}", kWhole, {}, "\uFFFD\uFFFD\uFFFD"},
        BindCase{"EscapedPair", R"({"name":"\ud83d\ude00"})", kWhole, {}, "😀"},
        BindCase{"LoneHighSurrogate", R"({"name":"a\ud800b"})", kWhole, {}, "a\uFFFDb"},
        BindCase{"LoneLowSurrogate", R"({"name":"\udc00"})", kWhole, {}, "\uFFFD"},
        BindCase{"HighBeforeEscape", R"({"name":"\uD800\u0041"})", kWhole, {}, "\uFFFDA"},
        BindCase{"HighBeforePair", R"({"name":"\ud800\ud83d\ude00"})", kWhole, {}, "\uFFFD😀"},
        BindCase{"SurrogateLookalikeOutsideString", R"({"x":"\\ud800","name":"\\"})", kWhole, {}, "\\"},
        BindCase{"BadHexEscape", R"({"name":"\u12g4"})", kWhole, kAnyError}),
    [](const testing::TestParamInfo<BindCase>& info) { return std::string(info.param.label); });

// Long text is checked in runs of ASCII bytes: a byte that is not valid
// UTF-8, or a valid sequence, is found wherever it falls in a run, and a
// lone surrogate's escape after a long run of plain text still is.
TEST(BindStringFieldsCase, LongTextIsCheckedAtEveryPlace) {
  const struct {
    std::string bytes, want;
  } kinds[] = {
      {"\xFF", "\uFFFD"},     {"\xE2\x82", "\uFFFD\uFFFD"},  // cut short by the ASCII after it
      {"\xC3\xA9", "\u00e9"}, {"\xF0\x9F\x98\x80", "😀"},    {"\\ud800", "\uFFFD"},
  };
  for (const auto& k : kinds) {
    // The filler is 24 bytes in all, split before and after the sequence, so the sequence moves
    // one byte at a time from the start of the string to right before the closing quote.
    for (std::size_t at = 0; at <= 24; ++at) {
      SCOPED_TRACE(at);
      const std::string before(at, 'a');
      const std::string after(24 - at, 'b');
      Record r;
      // A false Error means success.
      ASSERT_FALSE(Bind("{\"name\":\"" + before + k.bytes + after + "\"}", r));
      EXPECT_EQ(r.name, before + k.want + after);
    }
  }
}

TEST(BindStringFieldsCase, ExactMatchPreferredElseFirstFolded) {
  struct Case {
    std::string text;
    std::string want_lower, want_upper;
  };
  // The third row has both spellings at once: each key must go to its exact field, without one
  // overwriting the other.
  const Case cases[] = {
      {R"({"a":"1"})", "1", ""},
      {R"({"A":"1"})", "", "1"},
      {R"({"a":"1","A":"2"})", "1", "2"},
  };
  for (const Case& c : cases) {
    std::string upper, lower;  // "A" is listed first, so it is the first folded match
    // For {"a":"1"} a search that took the first folded match would fill upper. The expected
    // result is lower, so an exact match beats list order.
    ASSERT_FALSE(BindStringFields(c.text, Document::kWhole, {{"A", &upper}, {"a", &lower}})) << c.text;
    EXPECT_EQ(lower, c.want_lower) << c.text;
    EXPECT_EQ(upper, c.want_upper) << c.text;
  }
  std::string name, id;
  // "iD" equals neither name exactly, so folding decides and it binds to "id"; "name" stays empty.
  ASSERT_FALSE(BindStringFields(R"({"iD":"x"})", Document::kWhole, {{"name", &name}, {"id", &id}}));
  EXPECT_EQ(id, "x");
  EXPECT_EQ(name, "");
}

// A key only noted as present takes any value, nested ones included, and
// leaves the other fields bound as before.
TEST(BindStringFieldsCase, APresentKeyIsNotedWhateverItsValue) {
  struct Case {
    std::string text;
    bool want_present;
  };
  // The last row has topK one level down, inside an ignored member. Only keys of the outer object
  // count, so it is not noted.
  const Case cases[] = {
      {R"({"name":"n"})", false},
      {R"({"name":"n","topK":3})", true},
      {R"({"TOPK":{"a":["b"]},"name":"n"})", true},
      {R"({"topk":null,"name":"n"})", true},
      {R"({"name":"n","x":{"topK":1}})", false},
  };
  for (const Case& c : cases) {
    std::string name;
    // Starts as false for each case, so a flag set by an earlier row cannot pass for a new one.
    bool present = false;
    // The topK entry has no string to fill, only the flag. That is why a number, an object or null
    // there is no type error, as a number or object would be for "name".
    ASSERT_FALSE(BindStringFields(c.text, Document::kWhole, {{"name", &name}, {"topK", nullptr, nullptr, &present}}))
        << c.text;
    EXPECT_EQ(present, c.want_present) << c.text;
    EXPECT_EQ(name, "n") << c.text;
  }
}

TEST(BindStringFieldsCase, KelvinAndLongSFoldToAscii) {
  struct Case {
    std::string key;
    bool matches;
  };
  // KELVIN SIGN folds to k and LATIN SMALL LETTER LONG S to s, so non-ASCII bytes in a key can
  // still match an ASCII name. The other rows guard against folding too much: a letter that only
  // looks like k, and a key that is too short.
  const Case cases[] = {
      {"\u212Aey", true},        // KELVIN SIGN
      {"\\u212aey", true},       // the same, escaped
      {"\u212Ae\u017F", false},  // long s is no y
      {"KEY", true},
      {"\u0138ey", false},  // LATIN SMALL LETTER KRA is no k
      {"ke", false},
  };
  for (const Case& c : cases) {
    std::string key, secret;
    // Each text also has a member spelled with a long s. It must bind to "secret" in every row,
    // including those whose first key matches nothing.
    const std::string text = "{\"" + c.key + "\":\"v\",\"\u017Fecret\":\"s\"}";
    ASSERT_FALSE(BindStringFields(text, Document::kWhole, {{"key", &key}, {"secret", &secret}})) << text;
    EXPECT_EQ(key, c.matches ? "v" : "") << text;
    EXPECT_EQ(secret, "s");
  }
}

// Nested(2, "1") gives [[1]].
std::string Nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The enclosing object counts as a level: 9999 arrays inside it make exactly 10000 and pass, while
// 10000 arrays make 10001 and fail.
TEST(BindStringFieldsCase, DeepNestingIsAnErrorNotACrash) {
  Record r;
  // An ignored member may nest up to the limit of 10000 levels, the object included.
  EXPECT_FALSE(Bind("{\"x\":" + Nested(9999) + ",\"name\":\"n\"}", r)) << "within the limit";
  // The member after the deep one is still bound, so skipping a value ends at the right place.
  EXPECT_EQ(r.name, "n");
  const Error err = Bind("{\"x\":" + Nested(10000) + "}", r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid JSON: exceeded max depth");
  // A million levels would exhaust the stack of a parser that recursed without a limit. The second
  // text is never closed and has no object around it, so the depth must be handled while reading,
  // not after.
  EXPECT_TRUE(Bind("{\"x\":" + Nested(1000000) + "}", r));
  EXPECT_TRUE(Bind(std::string(1000000, '['), r));
}

TEST(BindStringFieldsCase, LongStringsWithManyEscapes) {
  std::string text = "{\"name\":\"";
  std::string want;
  // Each round adds 11 bytes of text and 8 bytes of result, so about 220 kB decode to 160 kB.
  // Escapes shrink the text while the bad byte grows to three, which mixes both changes of length
  // in one string.
  for (int i = 0; i < 20000; ++i) {
    text += "ab\\n\\u00e9\xFF";
    want += "ab\n\u00e9\uFFFD";
  }
  text += "\"}";
  Record r;
  ASSERT_FALSE(Bind(text, r));
  EXPECT_EQ(r.name, want);
}

}  // namespace
}  // namespace brinmoor::json
