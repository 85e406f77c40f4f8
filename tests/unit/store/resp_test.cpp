// RESP: commands as the server reads them, replies read whole, in parts
// and when they cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/resp.h"

namespace brinmoor::store {
namespace {

TEST(Resp, ACommandIsAnArrayOfBulkStrings) {
  std::string out;
  // Lengths count bytes: the empty argument becomes $0 with an empty body, and the one holding a
  // line break counts as 4, so nothing needs escaping.
  const std::vector<std::string> args = {"EVALSHA", "ab", "1", "", "a\r\nb"};
  AppendCommand(out, args);
  EXPECT_EQ(out, "*5\r\n$7\r\nEVALSHA\r\n$2\r\nab\r\n$1\r\n1\r\n$0\r\n\r\n$4\r\na\r\nb\r\n");
}

TEST(Resp, ReadsEachKindOfReply) {
  using Kind = Reply::Kind;
  struct Case {
    std::string bytes;
    Kind kind;
    std::string text;
    std::int64_t integer;
    std::size_t items;
  };
  // The empty bulk string and the null $-1 are different kinds, though both have empty text. A
  // bulk body is read by its length, so a line break inside it does not end it.
  const Case cases[] = {
      {"+OK\r\n", Kind::kStatus, "OK", 0, 0},
      {"-NOSCRIPT No matching script\r\n", Kind::kError, "NOSCRIPT No matching script", 0, 0},
      {":-42\r\n", Kind::kInteger, "", -42, 0},
      {"$5\r\na\r\nbc\r\n", Kind::kBulk, "a\r\nbc", 0, 0},
      {"$0\r\n\r\n", Kind::kBulk, "", 0, 0},
      {"$-1\r\n", Kind::kNull, "", 0, 0},
      {"*2\r\n:0\r\n:5000\r\n", Kind::kArray, "", 0, 2},
      {"*0\r\n", Kind::kArray, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Every part of the reply short of the whole is incomplete; the whole is
    // read, and what follows it is left.
    for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
      Reply reply;
      EXPECT_EQ(ParseReply(std::string_view(c.bytes).substr(0, cut), reply).state, Parsed::State::kIncomplete) << cut;
    }
    Reply reply;
    const Parsed parsed = ParseReply(c.bytes + ":1\r\n", reply);
    ASSERT_EQ(parsed.state, Parsed::State::kDone);
    EXPECT_EQ(parsed.size, c.bytes.size());
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.text, c.text);
    EXPECT_EQ(reply.integer, c.integer);
    EXPECT_EQ(reply.items.size(), c.items);
  }
  // Items keep the order of the wire, so the two numbers can be read by position.
  Reply verdict;
  ASSERT_EQ(ParseReply("*2\r\n:3\r\n:86400000\r\n", verdict).state, Parsed::State::kDone);
  EXPECT_EQ(verdict.items[0].integer, 3);
  EXPECT_EQ(verdict.items[1].integer, 86400000);
}

TEST(Resp, RefusesWhatIsNotAReply) {
  // A body of 99999999 bytes is turned down at its length, without waiting for more input, and
  // five arrays inside each other are refused for their depth. In the $3 case the byte after the
  // body is d, not the line end.
  for (const std::string bytes : {"?x\r\n", ":12a\r\n", ":\r\n", "$-2\r\n", "$3\r\nabcd\r\n", "*-2\r\n",
                                  "$99999999\r\n", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n"}) {
    Reply reply;
    EXPECT_EQ(ParseReply(bytes, reply).state, Parsed::State::kMalformed) << bytes;
  }
}

}  // namespace
}  // namespace brinmoor::store
