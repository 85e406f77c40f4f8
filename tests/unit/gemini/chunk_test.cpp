/*
 * Checks how one JSON event of the Gemini API's stream becomes a GenerateContentResponse, and what
 * is made of blocked answers, error events and error bodies. Expected values are compared through
 * MustParse, while SameAsTree runs a document through both ParseChunk and ParseChunkTree and
 * compares the outcomes. ScanChunk is also called directly, because the result of ParseChunk does
 * not tell which path produced it. The tests share these helpers but no state, so they can run in
 * any order.
 */
#include "gemini/chunk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "gemini/enums.h"
#include "support/gemini_values.h"

namespace brinmoor::gemini {
namespace {

using test_support::Feedback;
using test_support::Rating;

using ::testing::HasSubstr;

// Parses a document that the test expects to be readable. The function returns a value, so it
// cannot use ASSERT, which needs a void function. A failure is recorded and an empty response
// returned, and the caller's comparisons go on from there.
GenerateContentResponse MustParse(std::string_view data) {
  Result<GenerateContentResponse> r = ParseChunk(data);
  // The message is asked for only when there is an error to take it from.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : GenerateContentResponse{};
}

// Fills in every member the parser is expected to read, with figures that differ from each other
// so that a mix-up would show. The document also has members such as modelVersion, tokenCount and
// finishMessage that the expected value does not mention; they must neither fail the parse nor
// change the result.
TEST(ParseChunk, MapsAWholeResponse) {
  const GenerateContentResponse got = MustParse(R"({
    "candidates": [{
      "content": {"role": "model", "parts": [{"text": "Hello"}, {"text": ", world"}]},
      "finishReason": "STOP",
      "index": 0,
      "safetyRatings": [
        {"category": "HARM_CATEGORY_HATE_SPEECH", "probability": "NEGLIGIBLE"},
        {"category": "HARM_CATEGORY_DANGEROUS_CONTENT", "probability": "HIGH", "blocked": true}
      ],
      "citationMetadata": {"citationSources": [
        {"startIndex": 3, "endIndex": 40, "uri": "https://example.org/a", "license": "mit"}
      ]},
      "tokenCount": 9,
      "finishMessage": "done"
    }],
    "promptFeedback": {"safetyRatings": [{"category": "HARM_CATEGORY_HARASSMENT", "probability": "LOW"}]},
    "usageMetadata": {"promptTokenCount": 12, "cachedContentTokenCount": 2, "candidatesTokenCount": 30,
                      "totalTokenCount": 44, "thoughtsTokenCount": 7},
    "modelVersion": "gemini-x",
    "responseId": "abc"
  })");

  GenerateContentResponse want;
  Candidate c;
  c.Index = 0;
  c.Content = Content{"model", {Part{"Hello"}, Part{", world"}}};
  c.FinishReason = FinishReason::kStop;
  // The codes behind the names: hate speech is 8 and dangerous content 10, negligible is 1 and
  // high is 4. The first rating has no blocked member, which reads as false.
  c.SafetyRatings = {Rating(8, 1, false), Rating(10, 4, true)};
  c.CitationSources = {{3, 40, "https://example.org/a", "mit"}};
  want.Candidates = {c};
  // The feedback in the document gives no blockReason, so its code is 0.
  want.PromptFeedback = Feedback(0, std::vector<SafetyRating>{Rating(7, 2, false)});
  // Filled by position: prompt, cached, candidates, total, thoughts. The thoughts come last
  // although they belong to the same count, so a new field in between would shift the figures.
  want.UsageMetadata = UsageMetadata{12, 2, 30, 44, 7};
  EXPECT_EQ(got, want);
}

// An absent member and an empty object are different things. Without promptFeedback the response
// equals a default one, whereas an empty promptFeedback is present and merely has no ratings list.
// Code that writes the audit record relies on telling these apart.
TEST(ParseChunk, AbsentMembersAreZero) {
  EXPECT_EQ(MustParse("{}"), GenerateContentResponse{});
  const GenerateContentResponse got = MustParse(R"({"candidates":[{}],"promptFeedback":{},"usageMetadata":{}})");
  ASSERT_EQ(got.Candidates.size(), 1u);
  EXPECT_EQ(got.Candidates[0], Candidate{});
  EXPECT_FALSE(got.Candidates[0].Content.has_value());
  ASSERT_TRUE(got.PromptFeedback.has_value());
  EXPECT_FALSE(got.PromptFeedback->SafetyRatings.has_value());  // no list: null in the audit record
  EXPECT_EQ(got.UsageMetadata, UsageMetadata{});
}

// Names the reader does not know still have to give a code, so that a value the API adds later
// does not break a stream. The helpers build the smallest document around one value and return the
// code it was read as.
TEST(ParseChunk, EnumNamesMapToCodesWithFallbacks) {
  struct Case {
    const char* json;
    std::int32_t want;
  };
  // The value is spliced in as raw JSON. Each case therefore brings its own quotes, which is how
  // the name "STOP" and the bare number 4 can go through the same helper.
  const auto finish = [](const char* v) {
    return Code(MustParse(std::string(R"({"candidates":[{"finishReason":)") + v + "}]}").Candidates.at(0).FinishReason);
  };
  const auto block = [](const char* v) {
    return Code(MustParse(std::string(R"({"promptFeedback":{"blockReason":)") + v + "}}").PromptFeedback->BlockReason);
  };
  // Returns category and probability together, as each has its own table of names and its own
  // fallback.
  const auto rating = [](const char* category, const char* probability) {
    SafetyRating r = MustParse(std::string(R"({"promptFeedback":{"safetyRatings":[{"category":)") + category +
                               R"(,"probability":)" + probability + "}]}}")
                         .PromptFeedback->SafetyRatings->at(0);
    return std::pair(Code(r.Category), Code(r.Probability));
  };
  // An unknown finish reason becomes 5, the code of OTHER. A bare number is taken as the code
  // itself, so 4 stays 4. A quoted "12" is a name like any other, and an unknown one, so it gives
  // 5 and not 12.
  const Case finishes[] = {
      {R"("FINISH_REASON_UNSPECIFIED")", 0},
      {R"("STOP")", 1},
      {R"("MAX_TOKENS")", 2},
      {R"("SAFETY")", 3},
      {R"("RECITATION")", 4},
      {R"("OTHER")", 5},
      {R"("BLOCKLIST")", 7},
      {R"("SPII")", 9},
      {R"("IMAGE_RECITATION")", 17},
      {R"("SOMETHING_NEW")", 5},
      {"4", 4},
      {R"("12")", 5},
  };
  for (const Case& c : finishes) EXPECT_EQ(finish(c.json), c.want) << c.json;
  // Here the fallback is 2, since OTHER has that code among the block reasons. It must not be
  // confused with the 5 used for finish reasons.
  const Case blocks[] = {
      {R"("BLOCK_REASON_UNSPECIFIED")", 0}, {R"("SAFETY")", 1},       {R"("OTHER")", 2},         {R"("BLOCKLIST")", 3},
      {R"("PROHIBITED_CONTENT")", 4},       {R"("IMAGE_SAFETY")", 5}, {R"("SOMETHING_NEW")", 2}, {"1", 1},
  };
  for (const Case& c : blocks) EXPECT_EQ(block(c.json), c.want) << c.json;
  EXPECT_EQ(rating(R"("HARM_CATEGORY_SEXUALLY_EXPLICIT")", R"("MEDIUM")"), std::pair(9, 3));
  EXPECT_EQ(rating(R"("HARM_CATEGORY_CIVIC_INTEGRITY")", R"("HARM_PROBABILITY_UNSPECIFIED")"), std::pair(11, 0));
  EXPECT_EQ(rating(R"("HARM_CATEGORY_DEROGATORY")", R"("LOW")"), std::pair(1, 2));
  // Ratings have no code for "other": an unknown category and an unknown probability both become
  // 0, the same as unspecified.
  EXPECT_EQ(rating(R"("HARM_CATEGORY_BRAND_NEW")", R"("CERTAIN")"), std::pair(0, 0));
}

// A part without text, such as a function call, is not dropped. It keeps its place in the list, is
// marked as not being text, and carries its own JSON as Text, so a caller must look at IsText
// before showing Text to anyone.
TEST(ParseChunk, KeepsOtherPartKindsAsTheirFields) {
  const GenerateContentResponse got =
      MustParse(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{}}}]}}]})");
  const std::vector<Part>& parts = got.Candidates.at(0).Content->Parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].IsText);
  EXPECT_FALSE(parts[1].IsText);
  EXPECT_EQ(parts[1].Text, R"({"functionCall":{"name":"f","args":{}}})");
}

// Covers text that is not JSON, JSON that is not an object, and members of the wrong type. The
// index 4294967296 is 2^32: cut down to 32 bits it would pass for 0, so it has to be refused by
// range and not converted.
TEST(ParseChunk, RefusesWhatIsNoResponse) {
  const char* cases[] = {
      "",
      "not json",
      R"({"candidates":[)",
      "[1,2]",
      "42",
      R"({"candidates":3})",
      R"({"candidates":[{"index":"x"}]})",
      R"({"candidates":[{"index":4294967296}]})",
      R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})",
      R"({"usageMetadata":{"totalTokenCount":true}})",
      R"({"promptFeedback":{"safetyRatings":[{"blocked":"yes"}]}})",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(ParseChunk(c).ok()) << c;
  }
}

// An event can carry an error object in place of candidates. It must come out as a failed Result
// whose message holds the code, the status and the API's own words, since that message is what the
// caller has to go on.
TEST(ParseChunk, ErrorMemberIsAnError) {
  Result<GenerateContentResponse> r = ParseChunk(
      R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("503"));
  EXPECT_THAT(r.error().message(), HasSubstr("UNAVAILABLE"));
  EXPECT_THAT(r.error().message(), HasSubstr("The model is overloaded. Please try again later."));

  // Odd error objects still give an error, never an exception.
  for (const char* odd : {R"({"error":{"code":503.5,"message":"m"}})", R"({"error":{"code":1e300}})",
                          R"({"error":"plain text"})", R"({"error":[1]})", R"({"error":{}})"}) {
    // Among these are codes that are no int at all (503.5 and 1e300), an error that is not an
    // object, and one with no members to quote.
    EXPECT_FALSE(ParseChunk(odd).ok()) << odd;
  }
}

TEST(ParseChunk, InvalidUtf8PassesThroughForTheEncoder) {
  // The byte 0xff occurs in no valid UTF-8 text, and it must arrive unchanged. The literal is
  // split after \xff because the b that follows is a hex digit and would otherwise be taken into
  // the escape.
  const GenerateContentResponse got = MustParse(
      "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\xff"
      "b\"}]}}]}");
  EXPECT_EQ(got.Candidates.at(0).Content->Parts.at(0).Text,
            "a\xff"
            "b");
}

// ParseChunk reads the usual shapes in one pass and hands the rest to
// ParseChunkTree; both must give the same value or the same error text.
::testing::AssertionResult SameAsTree(std::string_view data) {
  // Returns an AssertionResult so that a failing EXPECT_TRUE prints which path said what. The
  // checks run from coarse to fine: first whether both succeeded, then the error text, then the
  // value.
  const Result<GenerateContentResponse> direct = ParseChunk(data);
  const Result<GenerateContentResponse> tree = ParseChunkTree(data);
  if (direct.ok() != tree.ok()) {
    return ::testing::AssertionFailure() << "direct " << (direct.ok() ? "ok" : direct.error().message()) << ", tree "
                                         << (tree.ok() ? "ok" : tree.error().message());
  }
  // The texts must match exactly, not just both be errors, so a caller's log reads the same
  // whichever path met the document.
  if (!direct.ok() && direct.error().message() != tree.error().message()) {
    return ::testing::AssertionFailure() << "direct: " << direct.error().message()
                                         << "\ntree:   " << tree.error().message();
  }
  // Both succeeded here, so both can be dereferenced. The chunks are not printed; the callers add
  // the case name or the document.
  if (direct.ok() && !(*direct == *tree)) return ::testing::AssertionFailure() << "different chunks";
  return ::testing::AssertionSuccess();
}

// Agreement alone is not enough, as both paths could be wrong in the same way. Each case therefore
// also says whether the document is a response at all.
TEST(ParseChunk, SameAsTheTreeForEveryShape) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // Integers may come as numbers or as strings. 2147483647 is read and 2147483648 refused; "7" is
  // read, but "+1", " 1" and the empty string are not, nor is 1.0. In a repeated member the last
  // value counts. One document has two wrong types, in usageMetadata and in candidates, and both
  // paths must report the same one of them, whichever comes first in the text.
  const Case cases[] = {
      // What the API sends.
      {"stream chunk",
       R"({"candidates":[{"content":{"parts":[{"text":"c1p1 "}],"role":"model"},"index":0}],)"
       R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":3,"totalTokenCount":15},)"
       R"("modelVersion":"gemini-test","responseId":"r1"})",
       true},
      {"last chunk",
       R"({"candidates":[{"content":{"parts":[{"text":"end"}],"role":"model"},"finishReason":"STOP","index":0,)"
       R"("safetyRatings":[{"category":"HARM_CATEGORY_HATE_SPEECH","probability":"NEGLIGIBLE"},)"
       R"({"category":"HARM_CATEGORY_HARASSMENT","probability":"LOW","blocked":false}],)"
       R"("citationMetadata":{"citationSources":[{"startIndex":1,"endIndex":9,"uri":"https://e.org","license":""}]}}],)"
       R"("usageMetadata":{"promptTokenCount":12,"cachedContentTokenCount":4,"candidatesTokenCount":30,)"
       R"("totalTokenCount":46,"promptTokensDetails":[{"modality":"TEXT","tokenCount":12}]}})",
       true},
      {"blocked prompt",
       R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[{"category":"HARM_CATEGORY_DANGEROUS_CONTENT",)"
       R"("probability":"HIGH","blocked":true}]},"usageMetadata":{"promptTokenCount":7,"totalTokenCount":7}})",
       true},
      {"pretty-printed", "{\n  \"candidates\" : [ {\"index\" : 2 , \"content\":{ \"parts\" : [ ] } } ]\r\n}\n", true},
      {"empty object", "{}", true},
      {"empty containers", R"({"candidates":[],"promptFeedback":{"safetyRatings":[]},"usageMetadata":{}})", true},
      {"two candidates", R"({"candidates":[{"index":1,"content":{"parts":[{"text":"b"}]}},{"content":{}}]})", true},
      {"many parts and sources",
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":""},{"text":"c"}]},"citationMetadata":)"
       R"({"citationSources":[{"uri":"u1"},{"startIndex":"3","endIndex":"-4","license":"mit"}]}}]})",
       true},
      // Readings the direct path does itself.
      {"numeric strings and enum numbers",
       R"({"candidates":[{"index":"7","finishReason":4,"safetyRatings":[{"category":10,"probability":"3"}]}],)"
       R"("usageMetadata":{"totalTokenCount":"2147483647","promptTokenCount":-2147483648}})",
       true},
      {"unknown enum names", R"({"candidates":[{"finishReason":"NEW"}],"promptFeedback":{"blockReason":"NEW"}})", true},
      {"escapes in keys, texts and enum names",
       R"({"c\u0061ndidates":[{"content":{"p\u0061rts":[{"te\u0078t":"a\"b\\c\n\u00e9\ud83d\ude00"}],)"
       R"("role":"mo\u0064el"},"finishReason":"ST\u004fP","index":"\u0031\u0032"}]})",
       true},
      {"invalid UTF-8 passes", "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\xff\xc3\"}]}}]}", true},
      {"unknown members of any shape",
       R"({"x":{"candidates":[1],"y":[[{"text":5}],null,true,1.5,-1,18446744073709551615]},"candidates":[{"text":1,)"
       R"("content":{"parts":[{"text":"t","thought":true,"extra":{"error":{}}}],"z":null}}],"error2":null})",
       true},
      {"long text with escapes",
       "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" + std::string(5000, 'x') + "\\n" +
           std::string(5000, 'y') + "\\u0041\"}]}}]}",
       true},
      // Shapes left to the tree: its value or its error, exactly.
      {"null members", R"({"candidates":null,"promptFeedback":null,"usageMetadata":null})", true},
      {"null inside", R"({"candidates":[null,{"index":null,"content":{"role":null,"parts":[null,{"text":null}]}}]})",
       true},
      {"null rating", R"({"promptFeedback":{"safetyRatings":[null,{"blocked":null}]}})", true},
      {"null source", R"({"candidates":[{"citationMetadata":{"citationSources":[null]}}]})", true},
      {"repeated member, last wins", R"({"candidates":[{"index":1,"index":2}]})", true},
      {"repeated list", R"({"candidates":[{"index":1}],"candidates":[{"index":2},{"index":3}]})", true},
      {"repeated text", R"({"candidates":[{"content":{"parts":[{"text":"a","text":"b"}]}}]})", true},
      {"repeated usage", R"({"usageMetadata":{"totalTokenCount":1},"usageMetadata":{"promptTokenCount":2}})", true},
      {"other part kinds", R"({"candidates":[{"content":{"parts":[{"text":"a"},{"inlineData":{"data":"\u003c"}}]}}]})",
       true},
      {"null error member", R"({"error":null,"candidates":[{"index":3}]})", true},
      {"error member", R"({"candidates":[],"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})",
       false},
      {"error member of another type", R"({"error":[1,{"a":2}]})", false},
      {"wrong types, the first in the tree's order",
       R"({"usageMetadata":{"totalTokenCount":"x"},"candidates":[{"index":true}]})", false},
      {"object where a list goes", R"({"candidates":{"index":1}})", false},
      {"list where an object goes", R"({"candidates":[{"content":[]}]})", false},
      {"text not a string", R"({"candidates":[{"content":{"parts":[{"text":["a"]}]}}]})", false},
      {"role a number", R"({"candidates":[{"content":{"role":1}}]})", false},
      {"blocked a string", R"({"promptFeedback":{"safetyRatings":[{"blocked":"true"}]}})", false},
      {"enum a boolean", R"({"candidates":[{"finishReason":false}]})", false},
      {"fraction", R"({"usageMetadata":{"totalTokenCount":1.0}})", false},
      {"above int32", R"({"candidates":[{"index":2147483648}]})", false},
      {"above int64", R"({"candidates":[{"index":9223372036854775808}]})", false},
      {"numeric string with a sign", R"({"candidates":[{"index":"+1"}]})", false},
      {"numeric string with blanks", R"({"candidates":[{"index":" 1"}]})", false},
      {"empty numeric string", R"({"usageMetadata":{"promptTokenCount":""}})", false},
      {"list element not an object", R"({"candidates":[[]]})", false},
      {"string element", R"({"candidates":[{"content":{"parts":["a"]}}]})", false},
      // Not a response at all.
      {"array", "[{}]", false},
      {"string", "\"a\"", false},
      {"number", "1", false},
      {"null", "null", false},
      {"empty", "", false},
      {"blank", " \n", false},
      {"cut off", R"({"candidates":[{"content":{"parts":[{"text":"half)", false},
      {"trailing data", "{} {}", false},
      {"trailing comma", R"({"candidates":[],})", false},
      {"comment", "{/* no */}", false},
      {"lone surrogate", R"({"candidates":[{"content":{"parts":[{"text":"\ud800"}]}}]})", false},
      {"deeper than the parser's limit", std::string(40, '[') + std::string(40, ']'), false},
      {"deep unknown member", "{\"x\":" + std::string(40, '[') + std::string(40, ']') + "}", false},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(SameAsTree(c.json)) << c.name;
    // Checked through ParseChunk alone; the line above has already tied it to the tree.
    EXPECT_EQ(ParseChunk(c.json).ok(), c.ok) << c.name;
  }
}

// The one-pass reader takes the shapes the API sends itself, and what it
// reads is the tree's reading; the rest it leaves to the tree. A case read
// here that the tree reads otherwise, or a usual chunk left to the tree
// (the slow way for every event), is a fault.
TEST(ScanChunk, ReadsTheUsualShapesAsTheTreeDoes) {
  // An ordinary event with multi-byte text, which has to pass through the fast path as it is. The
  // last case takes off its closing brace to get a document that is complete but for one byte.
  const std::string usual = R"({"candidates":[{"content":{"parts":[{"text":"你好！"}],"role":"model"},"index":0}],)"
                            R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":3,"totalTokenCount":15},)"
                            R"("modelVersion":"gemini-2.5-flash","responseId":"AbCdEfGhIjKlMnOpQrStUv"})";
  struct Case {
    const char* name;
    std::string json;
    // False does not mean that the document is wrong. A repeated index, for one, is left to the
    // tree and still gives a value there.
    bool scanned;  // read by the one-pass reader, not left to the tree
  };
  // Limits worth keeping in mind: the outer object and 31 lists make 32 levels, which are scanned,
  // while 32 lists make 33 and are not. Fifteen x's put the backslash at the sixteenth byte of the
  // text and its n at the seventeenth, on either side of a sixteen-byte block. Unknown members may
  // repeat, since nobody reads them, but a member that is read may not, even with an equal value.
  // Likewise -0 is scanned as an unknown number and left to the tree as an index.
  const Case cases[] = {
      {"stream chunk", usual, true},
      {"blanks everywhere",
       " \t\r\n{ \"candidates\" :\n[ { \"index\" : 1 ,\r\"content\" : { \"parts\" : [ { \"text\""
       " : \"a\" } ] , \"role\" : \"model\" } } ] ,\t\"x\" : [ 1 , { } , [ ] ] } \n",
       true},
      {"escapes of every kind",
       R"({"candidates":[{"content":{"parts":[{"text":"\"\\\/\b\f\n\r\t\u0000\u001f\u00e9\u20ac\uD83D\uDE00\ud83d\ude00"}]}}]})",
       true},
      {"escapes in keys, names and numeric strings",
       R"({"c\u0061ndidates":[{"finishReason":"ST\u004fP","index":"\u0031\u0032","content":{"r\u006fle":"m"}}]})",
       true},
      {"escape across the sixteen-byte scan",
       "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" + std::string(15, 'x') + "\\n" + std::string(33, 'y') +
           "\"}]}}]}",
       true},
      {"numbers at the int32 edges",
       R"({"candidates":[{"index":2147483647,"finishReason":-2147483648}],"usageMetadata":{"promptTokenCount":"-2147483648",)"
       R"("totalTokenCount":"2147483647","candidatesTokenCount":0}})",
       true},
      {"unknown numbers of every form", R"({"x":[0,-0,1.5,-1.25e+10,1E-300,1e999,123456789012345678901234567890,0.0]})",
       true},
      {"unknown members nested deep",
       "{\"x\":" + std::string(28, '[') + "{\"a\":[null,true,false]}" + std::string(28, ']') + "}", true},
      {"nesting at the parser's limit", "{\"x\":" + std::string(31, '[') + std::string(31, ']') + "}", true},
      {"unknown members repeated", R"({"x":1,"x":"2","candidates":[{"y":1,"y":[],"index":3}]})", true},
      {"parts with more than text",
       R"({"candidates":[{"content":{"parts":[{"thought":true,"text":"t","s":"QUJD"}]}}]})", true},
      {"invalid UTF-8", "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\xc3\x28\xff\"}]}}]}", true},
      // Left to the tree, which knows the value or the error text.
      {"lone high surrogate", R"({"candidates":[{"content":{"parts":[{"text":"\ud83dx"}]}}]})", false},
      {"high surrogate before another escape", R"({"x":"\ud83d\u0041"})", false},
      {"lone low surrogate", R"({"x":"\ude00"})", false},
      {"bad escape", R"({"x":"\x"})", false},
      {"short \\u escape", R"({"x":"\u12"})", false},
      {"control character", "{\"x\":\"a\nb\"}", false},
      {"read member repeated", R"({"candidates":[{"index":1,"index":1}]})", false},
      {"text repeated", R"({"candidates":[{"content":{"parts":[{"text":"a","text":"a"}]}}]})", false},
      {"null where a value is read", R"({"usageMetadata":{"totalTokenCount":null}})", false},
      {"minus zero where an int is read", R"({"candidates":[{"index":-0}]})", false},
      {"leading zero", R"({"x":01})", false},
      {"above int32", R"({"candidates":[{"index":2147483648}]})", false},
      {"digits past int64 where an int is read", "{\"candidates\":[{\"finishReason\":" + std::string(40, '2') + "}]}",
       false},
      {"exponent where an int is read", R"({"candidates":[{"index":1e2}]})", false},
      {"long exponent", R"({"x":1e123456789})", false},
      {"bare minus", R"({"x":-})", false},
      {"fraction without digits", R"({"x":1.})", false},
      {"nesting past the parser's limit", "{\"x\":" + std::string(32, '[') + std::string(32, ']') + "}", false},
      {"non-text part", R"({"candidates":[{"content":{"parts":[{"inlineData":{}}]}}]})", false},
      {"error member", R"({"error":{"code":503}})", false},
      {"trailing comma in a list", R"({"x":[1,]})", false},
      {"trailing comma in an object", R"({"candidates":[{"index":1,}]})", false},
      {"missing colon", R"({"x" 1})", false},
      {"bad literal", R"({"x":nul})", false},
      {"trailing data", R"({} x)", false},
      {"cut off", usual.substr(0, usual.size() - 1), false},
  };
  for (const Case& c : cases) {
    const std::optional<GenerateContentResponse> scanned = ScanChunk(c.json);
    // Checked in both directions: a document that should be scanned must not fall to the tree, and
    // one the scan should not decide must come back empty.
    EXPECT_EQ(scanned.has_value(), c.scanned) << c.name;
    // Runs for the cases left to the tree as well, where it shows that ParseChunk really does hand
    // them on and returns the tree's outcome.
    EXPECT_TRUE(SameAsTree(c.json)) << c.name;
    // An empty result carries no error text, so there is nothing more to compare. A scanned value,
    // however, claims that the document is a response, and the tree must confirm that before the
    // values are compared.
    if (scanned) {
      const Result<GenerateContentResponse> tree = ParseChunkTree(c.json);
      ASSERT_TRUE(tree.ok()) << c.name;
      EXPECT_EQ(*scanned, *tree) << c.name;
    }
  }
}

// Expects exact bytes rather than agreement with the tree, so a decoding mistake common to both
// paths would show.
TEST(ScanChunk, DecodesEscapesAndSurrogatePairs) {
  const std::optional<GenerateContentResponse> got =
      ScanChunk(R"({"candidates":[{"content":{"parts":[{"text":"a\"\\\/\n\u00e9\u20ac\ud83d\ude00\u0000z"}]}}]})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Candidates.at(0).Content->Parts.at(0).Text,
            std::string("a\"\\/\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0z", 16));
}

TEST(ParseChunk, EscapedNamesReadAsTheirText) {
  const GenerateContentResponse got =
      MustParse(R"({"c\u0061ndidates":[{"content":{"parts":[{"te\u0078t":"a\"b\u00e9"}],"role":"mo\u0064el"},)"
                R"("finishReason":"ST\u004fP","index":"\u0031\u0032"}]})");
  ASSERT_EQ(got.Candidates.size(), 1u);
  // The string is decoded to "12" first and read as a number after that.
  EXPECT_EQ(got.Candidates[0].Index, 12);
  EXPECT_EQ(got.Candidates[0].FinishReason, FinishReason::kStop);
  EXPECT_EQ(got.Candidates[0].Content, (Content{"model", {Part{"a\"b\xC3\xA9"}}}));
}

// Edits of a real chunk, the way a broken or changed stream might look: the
// two paths must still agree on every one.
TEST(ParseChunk, SameAsTheTreeForEditedChunks) {
  // Holds nearly every kind of member the reader knows, along with an escape and an integer
  // written as a string, so that a random edit is likely to hit something that matters.
  const std::string seed =
      R"({"candidates":[{"content":{"parts":[{"text":"Hi \u003c"}],"role":"model"},"finishReason":"STOP","index":0,)"
      R"("safetyRatings":[{"category":"HARM_CATEGORY_HATE_SPEECH","probability":"NEGLIGIBLE"}],"citationMetadata":)"
      R"({"citationSources":[{"startIndex":1,"endIndex":"9","uri":"u"}]}}],"usageMetadata":{"promptTokenCount":12,)"
      R"("totalTokenCount":15},"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[{"blocked":true}]}})";
  // Pieces that change the structure or the type where they land: literals, quotes, brackets, a
  // key, an escape, a byte that is not UTF-8 and a number too large for 32 bits.
  const std::string tokens[] = {
      "null", "true", "1", "-1",        "1.5",        "\"",        "\"x\"",   "{",    "}",          "[",
      "]",    ",",    ":", "\"text\":", "\"index\":", "{\"a\":1}", "\\u0041", "\xff", "99999999999"};
  // The seed is fixed and the raw output is used with %, not through a distribution. The standard
  // fixes the engine's numbers but not those of the distributions, so every run on every library
  // edits the same documents.
  std::mt19937 rng(7);
  int readable = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string doc = seed;
    // One to three edits. Each works on the result of the one before, so a later edit can also
    // mend or hide an earlier one.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      // The + 1 lets an edit land just past the last byte, which insert, replace and erase all
      // accept; a larger position would make them throw. It also keeps the divisor above zero when
      // the document has become empty.
      const size_t at = rng() % (doc.size() + 1);
      const std::string& t = tokens[rng() % std::size(tokens)];
      switch (rng() % 3) {
        case 0: doc.insert(at, t); break;
        // Overwrites as many bytes as the token is long, or as many as are left, so near the end
        // the document may grow.
        case 1: doc.replace(at, std::min<size_t>(t.size(), doc.size() - at), t); break;
        // Takes out one to eight bytes, fewer at the end of the document.
        default: doc.erase(at, 1 + rng() % 8); break;
      }
    }
    // Stops at the first disagreement and prints the document, which can then be copied into the
    // table of shapes above.
    ASSERT_TRUE(SameAsTree(doc)) << doc;
    readable += ParseChunk(doc).ok();
  }
  EXPECT_GT(readable, 1000);  // many edits leave a chunk that reads, not only errors
}

// A prompt's block reason is looked at before the candidates, and an unspecified one does not
// count as blocked. Among the candidates, the second is examined as well as the first, and SAFETY
// and RECITATION block, whereas MAX_TOKENS and BLOCKLIST do not.
TEST(BlockedError, NamesTheReason) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;  // empty: not blocked
  };
  // The text comes from the code and not from the name received. BLOCKLIST has code 3, for which
  // there is no name, and gives BlockReason(3). NEW_REASON was already mapped to OTHER while
  // parsing and reads as BlockReasonOther.
  const Case cases[] = {
      {"prompt safety", R"({"promptFeedback":{"blockReason":"SAFETY"}})", "blocked: prompt: BlockReasonSafety"},
      {"prompt other", R"({"promptFeedback":{"blockReason":"OTHER"}})", "blocked: prompt: BlockReasonOther"},
      {"prompt blocklist", R"({"promptFeedback":{"blockReason":"BLOCKLIST"}})", "blocked: prompt: BlockReason(3)"},
      {"prompt unknown reason", R"({"promptFeedback":{"blockReason":"NEW_REASON"}})",
       "blocked: prompt: BlockReasonOther"},
      {"candidate safety", R"({"candidates":[{"finishReason":"SAFETY"}]})", "blocked: candidate: FinishReasonSafety"},
      {"candidate recitation", R"({"candidates":[{"finishReason":"RECITATION"}]})",
       "blocked: candidate: FinishReasonRecitation"},
      {"second candidate", R"({"candidates":[{"finishReason":"STOP"},{"index":1,"finishReason":"SAFETY"}]})",
       "blocked: candidate: FinishReasonSafety"},
      {"prompt before candidate",
       R"({"promptFeedback":{"blockReason":"SAFETY"},"candidates":[{"finishReason":"RECITATION"}]})",
       "blocked: prompt: BlockReasonSafety"},
      {"unblocked feedback, blocked candidate",
       R"({"promptFeedback":{"blockReason":"BLOCK_REASON_UNSPECIFIED"},"candidates":[{"finishReason":"SAFETY"}]})",
       "blocked: candidate: FinishReasonSafety"},
      {"stop", R"({"candidates":[{"finishReason":"STOP"}]})", ""},
      {"max tokens", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", ""},
      {"other finish", R"({"candidates":[{"finishReason":"BLOCKLIST"}]})", ""},
      {"feedback without reason", R"({"promptFeedback":{"safetyRatings":[]}})", ""},
      {"empty", "{}", ""},
  };
  for (const Case& c : cases) {
    // An Error that tests false means not blocked, and it is compared as an empty text.
    Error err = BlockedError(MustParse(c.json));
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

// Codes without a name, negative ones included, are written as a number in brackets, so every
// value gives a text that can be logged. Code 4 is PROHIBITED_CONTENT to the parser and still has
// no name here.
TEST(ReasonTexts, NamedThenNumbered) {
  EXPECT_EQ(FinishReasonText(FinishReason::kUnspecified), "FinishReasonUnspecified");
  EXPECT_EQ(FinishReasonText(FinishReason{2}), "FinishReasonMaxTokens");
  EXPECT_EQ(FinishReasonText(FinishReason::kOther), "FinishReasonOther");
  EXPECT_EQ(FinishReasonText(FinishReason{6}), "FinishReason(6)");
  EXPECT_EQ(FinishReasonText(FinishReason{-1}), "FinishReason(-1)");
  EXPECT_EQ(BlockReasonText(BlockReason::kUnspecified), "BlockReasonUnspecified");
  EXPECT_EQ(BlockReasonText(BlockReason{4}), "BlockReason(4)");
}

// Three outcomes have to be kept apart: a usable code, 0 for an error event whose code cannot be
// used, and no value for an event that is not an error.
TEST(ApiErrorCode, TheCodeOfAnErrorEvent) {
  struct Case {
    const char* data;
    std::optional<int> want;
  };
  // A missing code, one in quotes, the number 70000 and an error that is plain text all give 0. A
  // null error counts as none, which matches ParseChunk. A document that is cut off gives no value
  // even though 503 can be seen in it, because it does not parse.
  const Case cases[] = {
      {R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})", 503},
      {R"({"error":{"code":429}})", 429},
      {R"({"error":{"message":"no code"}})", 0},
      {R"({"error":{"code":"503"}})", 0},
      {R"({"error":{"code":70000}})", 0},
      {R"({"error":"text"})", 0},
      {R"({"error":null})", std::nullopt},
      {R"({"candidates":[]})", std::nullopt},
      {R"({"error":{"code":503)", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ApiErrorCode(c.data), c.want) << c.data;
}

// Makes one line for the log from the body of a failed request. Status and message are joined by a
// colon, and without a status the message stands alone. A body that is not JSON, as a proxy might
// send, is used as it is without its final newline.
TEST(ApiErrorText, StatusAndMessageOfTheErrorBody) {
  EXPECT_EQ(ApiErrorText("{\n  \"error\": {\n    \"code\": 429,\n    \"message\": \"Resource has been exhausted.\",\n"
                         "    \"status\": \"RESOURCE_EXHAUSTED\",\n    \"details\": []\n  }\n}\n"),
            "RESOURCE_EXHAUSTED: Resource has been exhausted.");
  EXPECT_EQ(ApiErrorText(R"({"error":{"message":"API key not valid."}})"), "API key not valid.");
  EXPECT_EQ(ApiErrorText("upstream connect error\n"), "upstream connect error");
  // The bound keeps a large error page from filling the log: of 600 characters 512 remain, and the
  // three dots show that something was cut.
  EXPECT_EQ(ApiErrorText(std::string(600, 'x')), std::string(512, 'x') + "...");
}

}  // namespace
}  // namespace brinmoor::gemini
