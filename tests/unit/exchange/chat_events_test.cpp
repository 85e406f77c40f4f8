/*
 * Pins the exact bytes of the events sent to the browser, and what WriteResp does with a chunk of
 * the model's reply. The encoder tests compare whole strings, so a change in spacing, key order or
 * escaping fails them. The WriteResp tests run the coroutine to its end on a private loop, with a
 * recording writer as its output and captured log records as its second trace. Checking both shows
 * that a part goes out as one event, that its text is escaped differently for browser and log, and
 * that a failed write ends the sending but not the logging.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "exchange/chat_request.h"
#include "exchange/event_stream.h"
#include "gemini/client.h"
#include "json/encode.h"
#include "log/logger.h"
#include "support/log_capture.h"

namespace brinmoor::exchange {
namespace {

// Records every write and flush in order; fails writes when told to.
class RecordingWriter : public ResponseWriter {
 public:
  // Writes and flushes share one list, so a comparison with it also checks their order.
  std::vector<std::string> ops;  // "W:<bytes>" or "F"
  bool fail = false;

  void Refuse(const RefusedAnswer&) override { ops.push_back("refused"); }
  // The bytes are recorded before the result is chosen, so a refused write still shows in ops and
  // the list counts attempts, not successes.
  asio::awaitable<Error> Write(std::string_view bytes) override {
    ops.push_back("W:" + std::string(bytes));
    co_return fail ? Error("write tcp: broken pipe") : Error();
  }
  asio::awaitable<void> Flush() override {
    ops.push_back("F");
    co_return;
  }
};

using test_support::LogCapture;

// Runs WriteResp to its end on the calling thread. The order matters: nothing drives the coroutine
// until io.run(), so a get() before it would block forever. After it, get() returns at once and
// rethrows whatever the coroutine threw, which makes the test fail instead of losing the
// exception.
void RunWriteResp(ChatRequest& req, const gemini::GenerateContentResponse& resp) {
  asio::io_context io;
  auto done = asio::co_spawn(io, req.WriteResp(resp), asio::use_future);
  io.run();
  done.get();
}

gemini::GenerateContentResponse WithParts(std::vector<gemini::Part> parts) {
  gemini::GenerateContentResponse r;
  gemini::Candidate c;
  c.Content = gemini::Content{"model", std::move(parts)};
  r.Candidates.push_back(c);
  return r;
}

TEST(EventBytes, ContentUsageAndEnd) {
  EXPECT_EQ(ContentEvent("Hello"), "data: {\"content\":\"Hello\"}\n\n");
  EXPECT_EQ(ContentEvent("<b>\n&\xff"), "data: {\"content\":\"\\u003cb\\u003e\\n\\u0026\\ufffd\"}\n\n");
  EXPECT_EQ(ContentEvent(""), "data: {\"content\":\"\"}\n\n");
  // The four counts are given in the order of the printed keys, and the zero count is written out,
  // not dropped.
  EXPECT_EQ(UsageEvent(gemini::UsageMetadata{12, 0, 30, 42}),
            "data: {\"PromptTokenCount\":12,\"CachedContentTokenCount\":0,\"CandidatesTokenCount\":30,"
            "\"TotalTokenCount\":42}\n\n");
  // Unlike the events, the marker carries no blank line at its end. The size follows from "data:"
  // (5), a space (1) and "[DONE]" (6), which gives 12 with no terminating null counted.
  EXPECT_EQ(kDoneMarker, "data: [DONE]");
  EXPECT_EQ(kDoneMarker.size(), 12u);
}

// The error event names the failure in words for the person chatting, with
// the model's status where one belongs to the failure.
TEST(EventBytes, ErrorEventPerKindOfFault) {
  using Kind = gemini::ReplyFault::Kind;
  struct Case {
    gemini::ReplyFault fault;
    const char* want;
  };
  // For kErrorAnswer the status selects the wording, and status 0 shows the general one. The other
  // kinds have one wording each here, and even kNone yields a message, so the browser never gets
  // an event without a text.
  const Case cases[] = {
      {{Kind::kErrorAnswer, 400}, R"({"status":400,"message":"the model refused the request"})"},
      {{Kind::kErrorAnswer, 403}, R"({"status":403,"message":"the service is not allowed to use the model"})"},
      {{Kind::kErrorAnswer, 404}, R"({"status":404,"message":"the model was not found"})"},
      {{Kind::kErrorAnswer, 429}, R"({"status":429,"message":"the model has too many requests; try again later"})"},
      {{Kind::kErrorAnswer, 500},
       R"({"status":500,"message":"the model failed with an internal error; try again later"})"},
      {{Kind::kErrorAnswer, 503}, R"({"status":503,"message":"the model is unavailable; try again later"})"},
      {{Kind::kErrorAnswer, 504}, R"({"status":504,"message":"the model did not answer in time; try again later"})"},
      {{Kind::kErrorAnswer, 0}, R"({"status":0,"message":"the model reported an error"})"},
      {{Kind::kUnexpectedAnswer, 307}, R"({"status":307,"message":"the model answered in an unexpected form"})"},
      {{Kind::kTransport, 0}, R"({"status":0,"message":"the connection to the model failed"})"},
      {{Kind::kStalled, 0}, R"({"status":0,"message":"the model stopped answering"})"},
      {{Kind::kMalformed, 0}, R"({"status":0,"message":"the model's reply could not be read"})"},
      {{Kind::kBlockedPrompt, 0}, R"({"status":0,"message":"the model declined to answer this message"})"},
      {{Kind::kBlockedReply, 0}, R"({"status":0,"message":"the model stopped its reply"})"},
      {{Kind::kTooLong, 0}, R"({"status":0,"message":"the reply was too long and was cut off"})"},
      {{Kind::kNone, 0}, R"({"status":0,"message":"the service failed while relaying the reply"})"},
  };
  for (const Case& c : cases) {
    // The table holds only the inner object; the prefix, the closing brace of the outer object and
    // the blank line are added here.
    EXPECT_EQ(ReplyFaultEvent(c.fault), std::string("data: {\"error\":") + c.want + "}\n\n") << c.want;
  }
  EXPECT_EQ(ErrorEvent(1, "<a & b>\n"),
            "data: {\"error\":{\"status\":1,\"message\":\"\\u003ca \\u0026 b\\u003e\\n\"}}\n\n");
}

// ContentEvent writes what the general object writer writes, for any text,
// also one that needs more escapes than the event's reserved room.
TEST(EventBytes, ContentEventAsTheObjectWriterWritesIt) {
  const std::string texts[] = {
      "",
      "Hello",
      "line1\nline2",
      std::string(300, 'a'),
      std::string(100, '<'),
      std::string(64, '\n') + "end",
      "\xE2\x80\xA8 and \xff\xfe bytes",
      "\xF0\x9F\x98\x80 " + std::string(40, '"'),
  };
  for (const std::string& text : texts) {
    std::string want = "data: ";
    // The writer appends to want behind the prefix, so Close() has to come before the blank line
    // is added.
    json::ObjectWriter o(want);
    o.String("content", text);
    o.Close();
    want += "\n\n";
    EXPECT_EQ(ContentEvent(text), want) << text;
  }
}

TEST(WriteResp, OneWriteAndFlushPerPartOfTheFirstCandidate) {
  LogCapture logs;
  RecordingWriter w;
  ChatRequest req;
  req.Writer = &w;
  gemini::GenerateContentResponse resp = WithParts({{"A"}, {"line1\nline2\x1b[8m"}, {""}});
  gemini::Candidate second;
  second.Index = 1;
  second.Content = gemini::Content{"model", {{"ignored"}}};
  resp.Candidates.push_back(second);
  RunWriteResp(req, resp);
  EXPECT_EQ(w.ops, (std::vector<std::string>{
                       "W:data: {\"content\":\"A\"}\n\n",
                       "F",
                       "W:data: {\"content\":\"line1\\nline2\\u001b[8m\"}\n\n",
                       "F",
                       "W:data: {\"content\":\"\"}\n\n",
                       "F",
                   }));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "DBG - [server/ai]   - AI response part #1: A",
                              // The model's text stays in its one record, controls escaped.
                              "DBG - [server/ai]   - AI response part #2: line1\\nline2\\x1b[8m",
                              "DBG - [server/ai]   - AI response part #3: ",
                          }));
}

// The model's text in its DBG record: invalid UTF-8 as U+FFFD, one per
// byte as the browser gets it; controls and line separators escaped.
TEST(WriteResp, DebugRecordShowsTheModelTextAsValidEscapedUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Replacement goes byte by byte: the three bytes of the encoded surrogate give three marks, the
  // two of the cut character give two. U+0085 is valid UTF-8 yet escaped, being a control. The
  // literal with separators is split because a hex escape takes in all following hex digits, so
  // "\xA8b" would not end after A8.
  const struct {
    std::string text, record;
  } cases[] = {
      {"ok \xFF", "ok " + fffd},
      {"\xED\xA0\x80 surrogate", fffd + fffd + fffd + " surrogate"},
      {"cut \xE4\xB8", "cut " + fffd + fffd},
      {"\xC0\xAF overlong", fffd + fffd + " overlong"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c\xC2\x85"
       "d",
       "a\\u2028b\\u2029c\\u0085d"},
      {"\xFF\n\x1b[8m", fffd + "\\n\\x1b[8m"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80", "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    // A fresh capture and writer for each case keep the part number at #1 and the earlier records
    // out of the comparison.
    LogCapture logs;
    RecordingWriter w;
    ChatRequest req;
    req.Writer = &w;
    RunWriteResp(req, WithParts({{c.text}}));
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"DBG - [server/ai]   - AI response part #1: " + c.record}))
        << c.text;
    // Stops the test here on a wrong count, since the next line would read past the end of an
    // empty list.
    ASSERT_EQ(w.ops.size(), 2u);
    EXPECT_EQ(w.ops[0], "W:" + ContentEvent(c.text));  // the event's bytes are the encoder's, unchanged
  }
}

TEST(WriteResp, NothingForAChunkWithoutContent) {
  LogCapture logs;
  RecordingWriter w;
  ChatRequest req;
  req.Writer = &w;
  // Two ways to have no content: this chunk has no candidate at all, the next has one whose
  // Content is unset. Usage alone must not cause an event from WriteResp either.
  gemini::GenerateContentResponse usage_only;
  usage_only.UsageMetadata = gemini::UsageMetadata{1, 2, 3, 4};
  gemini::GenerateContentResponse no_content;
  no_content.Candidates.emplace_back();
  RunWriteResp(req, usage_only);
  RunWriteResp(req, no_content);
  EXPECT_TRUE(w.ops.empty());
  EXPECT_TRUE(logs.Lines().empty());
}

// The first failed write means the browser has gone: one WRN, and no later
// part is tried.
TEST(WriteResp, AFailedWriteMarksTheBrowserGone) {
  LogCapture logs;
  RecordingWriter w;
  w.fail = true;
  ChatRequest req;
  req.Writer = &w;
  RunWriteResp(req, WithParts({{"A"}, {"B"}, {"C"}}));
  EXPECT_EQ(w.ops.size(), 2u);  // the first part written and flushed
  // The record of part #1 precedes the warning because a part is logged before its write is tried.
  // Parts #2 and #3 are still logged, though ops shows no attempt to send them.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "DBG - [server/ai]   - AI response part #1: A",
                              "WRN - [server/ai] The browser has gone (write tcp: broken pipe): the model's reply is "
                              "read to its end, and no more written",
                              "DBG - [server/ai]   - AI response part #2: B",
                              "DBG - [server/ai]   - AI response part #3: C",
                          }));
}

}  // namespace
}  // namespace brinmoor::exchange
