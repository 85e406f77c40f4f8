#include "gemini/sse_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmoor::gemini {
namespace {

std::vector<std::string> ReadAll(std::string_view stream) {
  SseReader reader;
  std::vector<std::string> events;
  EXPECT_FALSE(reader.Feed(stream, events));
  return events;
}

// Feeds `stream` in pieces cut at `cuts` (ascending offsets).
std::vector<std::string> ReadInPieces(std::string_view stream, const std::vector<size_t>& cuts) {
  SseReader reader;
  std::vector<std::string> events;
  size_t from = 0;
  for (size_t cut : cuts) {
    EXPECT_FALSE(reader.Feed(stream.substr(from, cut - from), events));
    from = cut;
  }
  EXPECT_FALSE(reader.Feed(stream.substr(from), events));
  return events;
}

using Events = std::vector<std::string>;

struct Case {
  const char* name;
  std::string stream;
  Events want;
};

TEST(SseReader, ParsesEventsAsTheFormatPrescribes) {
  const Case cases[] = {
      {"crlf", "data: {\"a\":1}\r\n\r\ndata: {\"b\":2}\r\n\r\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"lf", "data: {\"a\":1}\n\ndata: {\"b\":2}\n\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"cr", "data: {\"a\":1}\r\rdata: {\"b\":2}\r\r", {"{\"a\":1}", "{\"b\":2}"}},
      {"mixed line ends", "data: x\r\n\ndata: y\r\r\n", {"x", "y"}},
      {"multi-line data", "data: one\ndata: two\r\ndata:three\n\n", {"one\ntwo\nthree"}},
      {"one leading blank stripped", "data:  two blanks\n\n", {" two blanks"}},
      {"no blank after colon", "data:x\n\n", {"x"}},
      {"empty data still an event", "data:\n\n", {""}},
      {"field without colon", "data\ndata: a\n\n", {"\na"}},
      {"other fields and comments ignored", ": hello\nevent: chunk\nid: 7\nretry: 10\ndata: z\n\n", {"z"}},
      {"blank lines without data dispatch nothing", "\n\n\r\n: c\n\n", {}},
      {"event cut off at the end is dropped", "data: whole\n\ndata: cut", {"whole"}},
      {"event without closing blank line is dropped", "data: whole\n\ndata: no blank\n", {"whole"}},
      {"byte order mark skipped", "\xEF\xBB\xBF" "data: a\n\n", {"a"}},
      {"only the first BOM is skipped", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\n", {}},
      {"colon inside the value kept", "data: {\"k\":\"v\"}\n\n", {"{\"k\":\"v\"}"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAll(c.stream), c.want) << c.name;
  }
}

TEST(SseReader, SameEventsWhereverTheStreamIsCut) {
  const std::string stream =
      "\xEF\xBB\xBF" "data: {\"text\":\"a\"}\r\n\r\ndata: b1\r\ndata: b2\r\n\r\n: note\rdata: c\r\rdata: d\n\n";
  const Events want = {"{\"text\":\"a\"}", "b1\nb2", "c", "d"};
  for (size_t i = 0; i <= stream.size(); ++i) {
    EXPECT_EQ(ReadInPieces(stream, {i}), want) << "cut at " << i;
    for (size_t j = i; j <= stream.size(); j += 3) {
      ASSERT_EQ(ReadInPieces(stream, {i, j}), want) << "cuts at " << i << ", " << j;
    }
  }
  std::vector<size_t> every_byte;
  for (size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(ReadInPieces(stream, every_byte), want);
}

TEST(SseReader, CrLfSplitAcrossReadsIsOneLineEnd) {
  // A "\r" ending one read and the "\n" opening the next end one line, so
  // the blank line after them is what dispatches the event.
  SseReader reader;
  Events events;
  ASSERT_FALSE(reader.Feed("data: a\r", events));
  ASSERT_FALSE(reader.Feed("\n", events));
  EXPECT_TRUE(events.empty());
  ASSERT_FALSE(reader.Feed("\r", events));
  EXPECT_EQ(events, Events{"a"});
  ASSERT_FALSE(reader.Feed("\n", events));  // belongs to the "\r" before it
  ASSERT_FALSE(reader.Feed("data: b\n\n", events));
  EXPECT_EQ(events, (Events{"a", "b"}));
}

TEST(SseReader, EventLargerThanTheBoundIsAnError) {
  SseReader reader(16);
  Events events;
  EXPECT_FALSE(reader.Feed("data: 0123456789\n\n", events));
  EXPECT_EQ(events, Events{"0123456789"});
  EXPECT_FALSE(reader.Feed("data: 01234567\n", events));
  EXPECT_TRUE(reader.Feed("data: 0123", events));
}

}  // namespace
}  // namespace brinmoor::gemini
