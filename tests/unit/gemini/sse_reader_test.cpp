/*
 * Feeds event streams to SseReader and checks which data payloads come out, however the bytes are
 * cut into reads. Feed adds finished events to a container the caller owns and returns a value
 * that is true on failure, so one list can gather the events of many reads. The reader carries an
 * unfinished line or event from one Feed to the next, which is why each independent stream gets a
 * new reader. Later tests cover the size bound and how SseEvents holds its bytes and its room.
 */
#include "gemini/sse_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmoor::gemini {
namespace {

// An event still open at the end of the stream is neither returned nor an error, as Feed cannot
// know that no more bytes will come.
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
  // Cuts {2, 5} feed bytes 0-1, 2-4 and the rest. A cut at 0, at the end, or equal to the one
  // before gives an empty read, which must change nothing.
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
  // In "mixed line ends", "\r\n" ends the x line and the lone "\n" is the blank line; after y,
  // "\r" ends the line and "\r\n" is the blank one. "data" without a colon adds an empty line,
  // hence "\na". A second BOM becomes part of the field name, so that line is no data field and
  // nothing is dispatched.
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
      {"byte order mark skipped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {"a"}},
      {"only the first BOM is skipped",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: a\n\n",
       {}},
      {"colon inside the value kept", "data: {\"k\":\"v\"}\n\n", {"{\"k\":\"v\"}"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAll(c.stream), c.want) << c.name;
  }
}

TEST(SseReader, SameEventsWhereverTheStreamIsCut) {
  // Holds a BOM, all three kinds of line end, a two-line event and a comment, so the cuts below
  // fall inside each of them.
  const std::string stream =
      "\xEF\xBB\xBF"
      "data: {\"text\":\"a\"}\r\n\r\ndata: b1\r\ndata: b2\r\n\r\n: note\rdata: c\r\rdata: d\n\n";
  const Events want = {"{\"text\":\"a\"}", "b1\nb2", "c", "d"};
  // The range includes 0 and the full size, so empty first and last reads are covered.
  for (size_t i = 0; i <= stream.size(); ++i) {
    EXPECT_EQ(ReadInPieces(stream, {i}), want) << "cut at " << i;
    // A step of 3 keeps the number of pairs down, and ASSERT stops at the first bad pair instead
    // of reporting hundreds.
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
  // If the "\n" counted as a line of its own, it would be the blank line and the event would
  // already be here.
  EXPECT_TRUE(events.empty());
  ASSERT_FALSE(reader.Feed("\r", events));
  // The event is due at the "\r" itself; waiting to see whether a "\n" follows would hold it back
  // until the next read.
  EXPECT_EQ(events, Events{"a"});
  ASSERT_FALSE(reader.Feed("\n", events));  // belongs to the "\r" before it
  ASSERT_FALSE(reader.Feed("data: b\n\n", events));
  // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(events, (Events{"a", "b"}));
}

TEST(SseReader, LineEndsSplitAcrossReads) {
  struct FeedCase {
    const char* name;
    std::vector<std::string> reads;
    Events want;
  };
  // In the first case the "\n" opening the second read still belongs to the "\r" before it; taken
  // as a blank line it would split "a\nb" into two events. In the case of the false BOM, the two
  // bytes held back turn out to be ordinary ones and go in front of "data", so the field name is
  // unknown and no event comes out.
  const FeedCase cases[] = {
      {"cr ends a read, lf opens the next", {"data: a\r", "\ndata: b\r", "\n\r\n"}, {"a\nb"}},
      {"an empty read between cr and lf", {"data: a\r", "", "\n", "\r\n"}, {"a"}},
      {"cr ends a read, cr opens the next: two line ends", {"data: a\r", "\r"}, {"a"}},
      {"lf after a lone cr's line", {"data: a\r", "data: b\r", "\n", "\n"}, {"a\nb"}},
      {"lf ends a read, lf opens the next", {"data: a\n", "\n"}, {"a"}},
      {"crlf of the blank line split", {"data: a\r\n\r", "\ndata: b\r\n\r", "\n"}, {"a", "b"}},
      {"a line in three reads", {"da", "ta: x", "y\r\n\r\n"}, {"xy"}},
      {"field name cut before the colon", {"data", ":", " v\n\n"}, {"v"}},
      {"a cut BOM then a line end", {"\xEF\xBB", "\xBF", "\r", "\ndata: a\n\n"}, {"a"}},
      {"bytes of a BOM that is none start the line", {"\xEF\xBB", "data: a\n\n"}, {}},
      {"many events in one read", {"data: 1\n\ndata: 2\r\rdata: 3\r\n\r\n"}, {"1", "2", "3"}},
  };
  for (const FeedCase& c : cases) {
    SseReader reader;
    Events events;
    for (const std::string& r : c.reads) ASSERT_FALSE(reader.Feed(r, events)) << c.name;
    EXPECT_EQ(events, c.want) << c.name;
  }
}

TEST(SseReader, EventLargerThanTheBoundIsAnError) {
  // The first line is exactly 16 bytes, 6 for "data: " and 10 digits, and passes.
  SseReader reader(16);
  Events events;
  EXPECT_FALSE(reader.Feed("data: 0123456789\n\n", events));
  EXPECT_EQ(events, Events{"0123456789"});
  EXPECT_FALSE(reader.Feed("data: 01234567\n", events));
  // Eight bytes of data are already gathered, and this unfinished line brings ten more. 18 is
  // above 16, so Feed fails without waiting for the line end.
  EXPECT_TRUE(reader.Feed("data: 0123", events));
}

TEST(SseReader, TheBoundHoldsAtTheSameByteHoweverTheStreamIsCut) {
  // Bound 16: the line being read plus the data gathered so far, line ends
  // not counted. The events before the breaking byte still come out.
  struct BoundCase {
    const char* name;
    std::string stream;
    bool fails;
    Events want;
  };
  // The line above the bound has 17 bytes. Seven bytes gathered plus a ten-byte line also make 17
  // and fail, while five plus ten pass. The comment line has 18 bytes and fails although its
  // content would be dropped.
  const BoundCase cases[] = {
      {"line at the bound", "data: 0123456789\r\n\r\n", false, {"0123456789"}},
      {"line one byte above", "data: 01234567890\n\n", true, {}},
      {"event before the breaking line kept", "data: a\n\ndata: 01234567890\n\n", true, {"a"}},
      {"data and line together above", "data: 0123456\ndata: 0123\n\n", true, {}},
      {"data and line together at the bound", "data: 01234\ndata:01234\n\n", false, {"01234\n01234"}},
      {"ignored fields count while read", ": 0123456789abcdef\ndata: a\n\n", true, {}},
      {"line ends do not count",
       "data: 0123456789\r\n\r\n\r\n\r\ndata: 0123456789\n\n",
       false,
       {"0123456789", "0123456789"}},
  };
  for (const BoundCase& c : cases) {
    // The whole stream in one read and pieces of 1, 3 and 7 bytes must give the same verdict and
    // the same events.
    for (size_t piece : {c.stream.size(), size_t{1}, size_t{3}, size_t{7}}) {
      SseReader reader(16);
      Events events;
      bool failed = false;
      // Feeding ends at the first failure, so want lists just the events finished before it.
      for (size_t i = 0; i < c.stream.size() && !failed; i += piece) {
        failed = static_cast<bool>(reader.Feed(std::string_view(c.stream).substr(i, piece), events));
      }
      EXPECT_EQ(failed, c.fails) << c.name << ", pieces of " << piece;
      EXPECT_EQ(events, c.want) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(SseReader, EventsOutliveTheBytesFed) {
  // As the model client reads: each read's bytes are the connection's again
  // once fed, and the events are taken out and cleared before the next read.
  // An event under way when a read ends must not point into its bytes.
  struct OutliveCase {
    const char* name;
    std::vector<std::string> reads;
    Events want;
  };
  const OutliveCase cases[] = {
      {"blank line in the next read", {"data: a\n", "\n"}, {"a"}},
      {"second data line in the next read", {"data: one\n", "data: two\n\n"}, {"one\ntwo"}},
      {"cr of the line end in the read, lf and blank line in the next", {"data: a\r", "\n\r\n"}, {"a"}},
      {"whole events and one under way", {"data: x\n\ndata: y\n", "\n", "data: z\n\n"}, {"x", "y", "z"}},
      {"comment between data lines", {"data: a\n: note\n", "data: b\n", "\n"}, {"a\nb"}},
  };
  for (const OutliveCase& c : cases) {
    SseReader reader;
    SseEvents read;
    Events events;
    for (const std::string& r : c.reads) {
      std::string bytes = r;
      ASSERT_FALSE(reader.Feed(bytes, read)) << c.name;
      // Overwrites the bytes in place at the same size, so an event that still pointed into them
      // would read as '#'.
      bytes.assign(bytes.size(), '#');
      // Copies the events out before clear, since read is used again for the next read.
      for (std::size_t i = 0; i < read.size(); ++i) events.emplace_back(read[i]);
      read.clear();
    }
    EXPECT_EQ(events, c.want) << c.name;
  }
}

TEST(SseReader, EventsGatherAcrossReadsUntilCleared) {
  SseReader reader;
  SseEvents read;
  ASSERT_FALSE(reader.Feed("data: 1\n\ndata: 2", read));
  // Completes the "2" left open by the read before, giving "22", and adds an event with empty
  // data, which still takes an entry. The first event stays, as read was not cleared in between.
  ASSERT_FALSE(reader.Feed("2\n\ndata:\n\n", read));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], "1");
  EXPECT_EQ(read[1], "22");
  EXPECT_EQ(read[2], "");
  read.clear();
  EXPECT_TRUE(read.empty());
  // After clear the entries count from 0 again, while the reader goes on with the same stream.
  ASSERT_FALSE(reader.Feed("data: 3\n\n", read));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], "3");
}

TEST(SseReader, EventsKeepTheirRoomOnlyUpToTheBound) {
  // Room is kept across reads so that events cost no allocation, but a large
  // event's room is not held on to while the stream waits.
  SseReader reader;
  SseEvents read;
  ASSERT_FALSE(reader.Feed("data: " + std::string(300, 'a') + "\n\n", read));
  const std::size_t room = read.Room();
  read.clear();
  // Clearing must not give the room back here. This needs the room for 300 bytes to be within
  // kKeptBytes, since above that clear lets it go.
  EXPECT_EQ(read.Room(), room);
  // Three times kKeptBytes forces the room above the limit; the event must still arrive whole, and
  // only clear brings the room down again.
  ASSERT_FALSE(reader.Feed("data: " + std::string(3 * SseEvents::kKeptBytes, 'b') + "\n\n", read));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].size(), 3 * SseEvents::kKeptBytes);
  read.clear();
  EXPECT_LE(read.Room(), SseEvents::kKeptBytes);
}

}  // namespace
}  // namespace brinmoor::gemini
