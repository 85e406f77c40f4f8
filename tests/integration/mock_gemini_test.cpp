// The stand-in model itself: every scripting directive gives the bytes its
// README promises, requests are checked and recorded as the API would, and
// TLS works with a certificate made for the test.
#include "support/mock_gemini.h"

#include <gtest/gtest.h>
#include <time.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::MockGemini;
using Clock = std::chrono::steady_clock;

// The shared fixture starts its mock with this key as the expected one. Post and RawRequest send
// it by default, so a test that wants a key failure has to pass another key, or an empty one, to
// Post.
constexpr std::string_view kKey = "mock-test-key-42";
constexpr std::string_view kTarget = "/v1beta/models/gemini-test:streamGenerateContent?alt=sse";

// An empty text still gives a part, {"text":""}, rather than no part. The request checks rely on
// this to send empty texts in the last turn, an earlier turn and the system instruction.
json::value Turn(std::string_view role, std::string_view text) {
  return json::object{{"role", role}, {"parts", json::array{json::object{{"text", text}}}}};
}

// A request body as the service sends it, whose last user turn is `last`.
std::string RequestBody(std::string_view last, std::string_view earlier = "hello") {
  json::object body;
  // `earlier` lands in the first user turn, two places before `last`. That lets a test put a
  // directive or an empty text in a turn that is not the last one.
  body["contents"] = json::array{Turn("user", earlier), Turn("model", "hi there"), Turn("user", last)};
  body["systemInstruction"] = Turn("user", "You are a test.");
  body["safetySettings"] =
      json::array{json::object{{"category", "HARM_CATEGORY_DANGEROUS_CONTENT"}, {"threshold", "BLOCK_ONLY_HIGH"}},
                  json::object{{"category", "HARM_CATEGORY_HARASSMENT"}, {"threshold", "BLOCK_NONE"}}};
  body["generationConfig"] = json::object{{"candidateCount", 1}, {"temperature", 0.8}};
  return json::serialize(body);
}

// Builds a request for test_support::Fetch. The body is taken as it is, so it may be broken JSON,
// and key and target can be replaced one by one to provoke a particular refusal.
HttpRequest Post(std::string body, std::string_view key = kKey, std::string_view target = kTarget) {
  HttpRequest r;
  r.method = "POST";
  r.target = std::string(target);
  r.headers = {{"Content-Type", "application/json"}};
  // An empty key leaves the header out altogether instead of sending it empty. The "no key" case
  // needs this, as does the request that carries its key in the query string.
  if (!key.empty()) r.headers.emplace_back("x-goog-api-key", std::string(key));
  r.body = std::move(body);
  return r;
}

// The data of each event of an event-stream body; fails the test when the
// body is not a clean run of "data: ...<sep>" events.
std::vector<std::string> EventData(const std::string& body, std::string_view sep = "\r\n\r\n") {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // `pos` stands at the start of an event and moves behind its separator. With "data:
  // a\r\n\r\ndata: b\r\n\r\n" it goes 0, 11, 22 and the loop ends at the body's size. An empty
  // body gives an empty list and no failure.
  while (pos < body.size()) {
    std::size_t end = body.find(sep, pos);
    EXPECT_NE(end, std::string::npos) << "unterminated event at " << pos << " in " << body;
    // EXPECT_NE records the failure but does not leave the function. Without this break, npos
    // would go into the arithmetic below.
    if (end == std::string::npos) break;
    std::string_view event = std::string_view(body).substr(pos, end - pos);
    EXPECT_EQ(event.substr(0, 6), "data: ") << event;
    out.emplace_back(event.substr(6));
    pos = end + sep.size();
  }
  return out;
}

// Text that does not parse gives a JSON null, with no exception. Callers use is_null() or
// is_object() to tell broken events from good ones, so a literal "null" would look the same as a
// parse failure.
json::value ParseOrNull(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return ec ? json::value() : v;
}

std::vector<json::value> Chunks(const HttpResponse& r, std::string_view sep = "\r\n\r\n") {
  std::vector<json::value> out;
  // An event that is not JSON stays in the list as null, so the size of the result is still the
  // number of events. A caller that then reads members of that null gets an exception, which
  // GoogleTest reports as a failure.
  for (const auto& data : EventData(r.body, sep)) out.push_back(ParseOrNull(data));
  return out;
}

std::vector<std::string> PartTexts(const json::value& chunk) {
  std::vector<std::string> texts;
  // Reads the first candidate alone. The at() calls throw when a member is missing, so a chunk of
  // another shape, such as a blocked prompt or an error event, fails the test here and does not
  // come back as an empty list.
  for (const auto& part : chunk.at("candidates").at(0).at("content").at("parts").as_array()) {
    texts.emplace_back(part.at("text").as_string());
  }
  return texts;
}

// The chunk frames of a raw chunked response, in order (without the last,
// empty one); fails the test on a malformed framing.
std::vector<std::string> ChunkFrames(const std::string& raw) {
  std::vector<std::string> frames;
  // The first empty line ends the response head. The raw bytes are needed because the decoded body
  // no longer shows where one write ended and the next began.
  std::size_t pos = raw.find("\r\n\r\n");
  if (pos == std::string::npos) {
    ADD_FAILURE() << "no head in " << raw;
    return frames;
  }
  pos += 4;
  for (;;) {
    std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) {
      ADD_FAILURE() << "no terminal chunk";
      break;
    }
    // The size line is hexadecimal: "1a" means 26 bytes. For "5\r\nhello\r\n" at pos 0, eol is 1,
    // the data starts at 3, its closing CRLF is at 8 and the next size line starts at 10.
    std::size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    // Size zero marks the terminal chunk. Trailer fields or other bytes behind it are not looked
    // at.
    if (size == 0) break;
    frames.push_back(raw.substr(eol + 2, size));
    EXPECT_EQ(raw.substr(eol + 2 + size, 2), "\r\n");
    pos = eol + 2 + size + 2;
  }
  return frames;
}

// The arrival time of each event, measured from when the request was sent.
struct TimedResponse {
  HttpResponse response;
  // One entry for each "data: " found in the body, in order of arrival. The clock starts before
  // Fetch is called, so the time to connect is included.
  std::vector<std::chrono::milliseconds> events;
};

TimedResponse FetchTimed(int port, const HttpRequest& request) {
  TimedResponse out;
  std::size_t seen = 0;
  std::string body_so_far;
  const auto start = Clock::now();
  out.response = test_support::Fetch(port, request, [&](const std::string& block) {
    body_so_far += block;
    // `seen` moves on only past a complete marker. If one block ends in "dat" and the next begins
    // with "a: ", the marker is found in the joined text when the second block comes, and it is
    // counted once. Several events in one block get nearly the same time.
    for (std::size_t at; (at = body_so_far.find("data: ", seen)) != std::string::npos; seen = at + 6) {
      out.events.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    }
  });
  return out;
}

// One mock process serves all tests of this fixture: it starts before the first and is deleted
// after the last. State the server keeps between requests, such as its place in a `tries` list,
// therefore carries over from test to test.
class MockGeminiServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mock_ = new MockGemini({"--key-expected", std::string(kKey)});
    ASSERT_TRUE(mock_->ok()) << mock_->process().Stderr();
  }
  static void TearDownTestSuite() {
    delete mock_;
    mock_ = nullptr;
  }

  // Puts the directive on a line of its own below other text, so these tests also show that
  // "#mock" need not open the turn. The directive is the turn's last line, and nothing follows it.
  static HttpResponse Send(const std::string& directive) {
    return test_support::Fetch(mock_->port(), Post(RequestBody("question\n#mock " + directive)));
  }

  // Static because the suite's set-up and tear-down are static functions that run outside any
  // single test object.
  static MockGemini* mock_;
};

MockGemini* MockGeminiServer::mock_ = nullptr;

TEST_F(MockGeminiServer, ChunksAndPartsArePredictable) {
  HttpResponse r = Send("chunks=3 parts=2 delay=0");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Header("content-type"), "text/event-stream");
  EXPECT_TRUE(r.chunked);
  std::vector<json::value> chunks = Chunks(r);
  ASSERT_EQ(chunks.size(), 3u) << r.body;

  // Copied out as a string to be compared with the id of the later chunks: one reply must keep one
  // responseId from its first event to its last.
  const std::string id(chunks[0].at("responseId").as_string());
  EXPECT_FALSE(id.empty());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i + 1);
    // The texts name their chunk and part, counted from 1. At i = 1 the expected parts are "c2p1 "
    // and "c2p2 ", each with a trailing blank, so a lost, doubled or swapped part shows in the
    // comparison.
    EXPECT_EQ(PartTexts(chunks[i]), (std::vector<std::string>{"c" + n + "p1 ", "c" + n + "p2 "}));
    const json::object& candidate = chunks[i].at("candidates").at(0).as_object();
    EXPECT_EQ(candidate.at("content").at("role"), "model");
    EXPECT_EQ(candidate.at("index"), 0);
    EXPECT_EQ(candidate.contains("finishReason"), i == 2);
    EXPECT_EQ(chunks[i].at("modelVersion"), "gemini-test");
    EXPECT_EQ(chunks[i].at("responseId").as_string(), id);
  }
  EXPECT_EQ(chunks[2].at("candidates").at(0).at("finishReason"), "STOP");

  // The first event byte for byte: compact JSON in the API's member order.
  const std::string first =
      R"(data: {"candidates":[{"content":{"parts":[{"text":"c1p1 "},{"text":"c1p2 "}],"role":"model"},"index":0}],)"
      R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":3,"totalTokenCount":15},)"
      R"("modelVersion":"gemini-test","responseId":")" +
      id + "\"}\r\n\r\n";
  // Comparing bytes and not parsed values is what checks the member order and the lack of blanks,
  // since two JSON objects with their members in another order compare equal.
  EXPECT_EQ(r.body.substr(0, first.size()), first);
}

TEST_F(MockGeminiServer, UsageGoesOnTheChosenChunksAsRunningTotals) {
  const struct {
    std::string usage;
    std::vector<bool> carried;
  } cases[] = {
      {"all", {true, true, true}},
      {"first", {true, false, false}},
      {"last", {false, false, true}},
      {"none", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    std::vector<json::value> chunks = Chunks(Send("chunks=3 delay=0 usage=" + c.usage));
    ASSERT_EQ(chunks.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const json::object& chunk = chunks[i].as_object();
      // Fatal, because the lookup below would throw on a chunk that lacks usageMetadata.
      ASSERT_EQ(chunk.contains("usageMetadata"), c.carried[i]) << i;
      if (!c.carried[i]) continue;
      // The count grows by 3 a chunk: 3, 6, 9, with totals 15, 18, 21. For usage=last the single
      // object must still say 9, which shows that chunks sent without usage are counted too.
      const int candidates = 3 * static_cast<int>(i + 1);
      EXPECT_EQ(chunk.at("usageMetadata"), (json::object{{"promptTokenCount", 12},
                                                         {"candidatesTokenCount", candidates},
                                                         {"totalTokenCount", 12 + candidates}}));
    }
  }
}

TEST_F(MockGeminiServer, SeparatorIsTheChosenOne) {
  const struct {
    std::string name;
    std::string sep;
  } cases[] = {{"crlf", "\r\n\r\n"}, {"lf", "\n\n"}, {"cr", "\r\r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Send("chunks=2 delay=0 sep=" + c.name);
    std::vector<json::value> chunks = Chunks(r, c.sep);
    ASSERT_EQ(chunks.size(), 2u) << r.body;
    EXPECT_EQ(PartTexts(chunks[1]), std::vector<std::string>{"c2p1 "});
    // The line-end character that must not occur anywhere in the body: "\r" for lf and "\n" for
    // cr. For crlf both belong to the separator, so the string is empty and the check is skipped.
    // Line ends inside a text do not disturb this, as JSON escapes them.
    const std::string other = c.sep[0] == '\r' && c.sep[1] == '\n' ? "" : (c.sep[0] == '\n' ? "\r" : "\n");
    if (!other.empty()) {
      EXPECT_EQ(r.body.find(other), std::string::npos);
    }
  }
}

TEST_F(MockGeminiServer, TextIsPercentDecoded) {
  // The two Chinese characters take three escaped bytes each. %20 stands for the blank, which
  // would otherwise separate the directive's words, and %25 yields the percent sign itself. With
  // no chunks= given, the whole text comes as one finished chunk.
  std::vector<json::value> chunks = Chunks(Send("text=%E4%BD%A0%E5%A5%BD%20world%0Anext%25"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(PartTexts(chunks[0]), std::vector<std::string>{"你好 world\nnext%"});
  EXPECT_EQ(chunks[0].at("candidates").at(0).at("finishReason"), "STOP");
}

TEST_F(MockGeminiServer, DefaultReplyIsMixedTextWordByWord) {
  // There is no "#mock" line in this request and the fixture sets no script, so what comes back is
  // the mock's built-in reply at its built-in pace.
  TimedResponse t = FetchTimed(mock_->port(), Post(RequestBody("Tell me something.")));
  std::vector<json::value> chunks = Chunks(t.response);
  ASSERT_GE(chunks.size(), 6u);
  ASSERT_LE(chunks.size(), 10u);
  std::string text;
  for (const auto& chunk : chunks) {
    std::vector<std::string> parts = PartTexts(chunk);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_FALSE(parts[0].empty());
    text += parts[0];
  }
  EXPECT_NE(text.find("model"), std::string::npos) << text;
  EXPECT_NE(text.find("你好"), std::string::npos) << text;
  EXPECT_EQ(chunks.back().at("candidates").at(0).at("finishReason"), "STOP");
  // The time check below needs one arrival time per chunk. It allows 25 ms for each nominal 30 ms
  // gap: 8 chunks have 7 gaps, so the first and last event must lie at least 175 ms apart.
  ASSERT_EQ(t.events.size(), chunks.size());
  // 30 ms between events by default.
  EXPECT_GE((t.events.back() - t.events.front()).count(), 25 * static_cast<long>(chunks.size() - 1));
}

TEST_F(MockGeminiServer, EventsModeSendsOneWordPerChunk) {
  std::vector<json::value> chunks = Chunks(Send("events=60 interval=0"));
  ASSERT_EQ(chunks.size(), 60u);
  for (const auto& chunk : chunks) {
    std::vector<std::string> parts = PartTexts(chunk);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_FALSE(parts[0].empty());
    // find gives the first blank, and the one place it may stand is the last byte. "word " passes
    // with blank 4 and size 5, while "two words" fails with blank 3 and size 9. A word without a
    // blank passes as well.
    const std::size_t blank = parts[0].find(' ');
    EXPECT_TRUE(blank == std::string::npos || blank == parts[0].size() - 1) << "one word: " << parts[0];
  }
  // 60 chunks at 3 tokens each make 180, the same running total as in the usage test.
  EXPECT_EQ(chunks.back().at("usageMetadata").at("candidatesTokenCount"), 180);
}

TEST_F(MockGeminiServer, StampCarriesTheSendTime) {
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  // Wall-clock microseconds, the unit of the stamps. The mock is another process, so the readings
  // taken before and after the request have to come from the same system-wide clock. The division
  // drops the nanosecond rest: 1 s and 2500 ns give 1'000'002.
  const long long start_us = before.tv_sec * 1'000'000LL + before.tv_nsec / 1000;
  std::vector<json::value> chunks = Chunks(Send("events=3 interval=40 stamp"));
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);
  const long long end_us = after.tv_sec * 1'000'000LL + after.tv_nsec / 1000;
  ASSERT_EQ(chunks.size(), 3u);
  long long previous = 0;
  for (const auto& chunk : chunks) {
    std::vector<std::string> parts = PartTexts(chunk);
    ASSERT_EQ(parts.size(), 1u);
    const std::string& text = parts[0];
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.back(), ' ');
    // The first character that is not a digit must be the final blank, so the part holds one
    // number and nothing else. stoll then stops at that blank.
    EXPECT_EQ(text.find_first_not_of("0123456789"), text.size() - 1) << text;
    const long long stamp = std::stoll(text);
    EXPECT_GE(stamp, start_us);
    EXPECT_LE(stamp, end_us);
    // Zero means there is no earlier stamp yet, so the first event has no gap to check. The bound
    // of 35'000 µs leaves 5 ms of slack on the 40 ms interval.
    if (previous != 0) {
      EXPECT_GE(stamp - previous, 35'000) << "events are 40 ms apart";
    }
    previous = stamp;
  }
}

TEST_F(MockGeminiServer, ErrorStatusesCarryGooglesPrettyBody) {
  const struct {
    int code;
    std::string status;
  } cases[] = {{429, "RESOURCE_EXHAUSTED"}, {500, "INTERNAL"}, {503, "UNAVAILABLE"}, {404, "NOT_FOUND"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    HttpResponse r = Send("status=" + std::to_string(c.code));
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=UTF-8");
    // These 15 bytes are the opening of the indented error body. Parsing alone would accept the
    // compact form too, so the layout is compared as text before the members are read.
    EXPECT_EQ(r.body.substr(0, 15), "{\n  \"error\": {\n") << r.body;
    json::value body = ParseOrNull(r.body);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.at("error").at("code"), c.code);
    EXPECT_EQ(body.at("error").at("status").as_string(), c.status);
    EXPECT_FALSE(body.at("error").at("message").as_string().empty());
  }
}

TEST_F(MockGeminiServer, RequestsAreCheckedLikeTheApi) {
  // Makes a body that has nothing but `contents`, so that a refusal can come from the turns alone.
  auto with_contents = [](json::array contents) {
    return json::serialize(json::object{{"contents", std::move(contents)}});
  };
  // Each refused request departs from an accepted one in the respect its name gives. A missing key
  // and a wrong key differ in their status, 403 against 400. The accepted ones ask for a single
  // chunk, which lets the loop check all of them alike.
  const struct {
    std::string name;
    HttpRequest request;
    int status;
    std::string google_status;
  } cases[] = {
      {"no key", Post(RequestBody("hi"), ""), 403, "PERMISSION_DENIED"},
      {"wrong key", Post(RequestBody("hi"), "other-key"), 400, "INVALID_ARGUMENT"},
      {"body not JSON", Post("{\"contents\": [", kKey), 400, "INVALID_ARGUMENT"},
      {"no contents", Post("{}"), 400, "INVALID_ARGUMENT"},
      {"empty text part", Post(RequestBody("")), 400, "INVALID_ARGUMENT"},
      {"empty earlier text", Post(RequestBody("hi", "")), 400, "INVALID_ARGUMENT"},
      {"empty system text",
       Post(json::serialize(
           json::object{{"contents", json::array{Turn("user", "hi")}}, {"systemInstruction", Turn("user", "")}})),
       400, "INVALID_ARGUMENT"},
      {"role system", Post(with_contents({Turn("system", "hi")})), 400, "INVALID_ARGUMENT"},
      {"role User", Post(with_contents({Turn("User", "hi")})), 400, "INVALID_ARGUMENT"},
      {"unknown key", Post(R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"temperature":1})"), 400,
       "INVALID_ARGUMENT"},
      {"unknown category",
       Post(R"({"contents":[{"parts":[{"text":"hi"}]}],"safetySettings":[{"category":"HARM_X","threshold":"OFF"}]})"),
       400, "INVALID_ARGUMENT"},
      {"bad directive", Post(RequestBody("#mock chunks=many")), 400, "INVALID_ARGUMENT"},
      {"no alt=sse", Post(RequestBody("hi"), kKey, "/v1beta/models/x:streamGenerateContent"), 400, "INVALID_ARGUMENT"},
      {"other method", Post(RequestBody("hi"), kKey, "/v1beta/models/x:generateContent?alt=sse"), 404, "NOT_FOUND"},
      {"accepted", Post(RequestBody("#mock chunks=1 delay=0")), 200, ""},
      {"model turn last, no role",
       Post(with_contents({Turn("model", "a"),
                           json::object{{"parts", json::array{json::object{{"text", "#mock chunks=1 delay=0"}}}}}})),
       200, ""},
      {"tuned model path",
       Post(RequestBody("#mock chunks=1 delay=0"), kKey, "/v1beta/tunedModels/t-1:streamGenerateContent?alt=sse"), 200,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = test_support::Fetch(mock_->port(), c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A 200 answer is an event stream with no error object, so it is checked by its one chunk, and
    // the checks of the error body are passed over.
    if (c.status == 200) {
      EXPECT_EQ(Chunks(r).size(), 1u);
      continue;
    }
    json::value body = ParseOrNull(r.body);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.at("error").at("code"), c.status);
    EXPECT_EQ(body.at("error").at("status").as_string(), c.google_status);
  }
}

TEST_F(MockGeminiServer, ReplyShapesForFaults) {
  {
    SCOPED_TRACE("nochunk");
    HttpResponse r = Send("nochunk");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/event-stream");
    EXPECT_EQ(r.body, "");
  }
  {
    SCOPED_TRACE("blockprompt");
    std::vector<json::value> chunks = Chunks(Send("blockprompt=SAFETY"));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_FALSE(chunks[0].as_object().contains("candidates"));
    EXPECT_EQ(chunks[0].at("promptFeedback").at("blockReason"), "SAFETY");
    EXPECT_FALSE(chunks[0].at("promptFeedback").at("safetyRatings").as_array().empty());
  }
  {
    SCOPED_TRACE("finish");
    std::vector<json::value> chunks = Chunks(Send("chunks=2 delay=0 finish=SAFETY"));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_FALSE(chunks[0].at("candidates").at(0).as_object().contains("finishReason"));
    const json::value& last = chunks[1].at("candidates").at(0);
    EXPECT_EQ(last.at("finishReason"), "SAFETY");
    // Some rating must have a `blocked` member. The loop looks at its presence and not at its
    // value, and it does not matter which category has it.
    bool blocked = false;
    for (const auto& rating : last.at("safetyRatings").as_array()) {
      blocked = blocked || rating.as_object().contains("blocked");
    }
    EXPECT_TRUE(blocked);
  }
  {
    SCOPED_TRACE("malformed");
    // Uses the raw event texts so that the broken one can be printed when the test fails. Two
    // chunks are asked for and three events come: the malformed one is an extra between them, and
    // the stream goes on after it.
    std::vector<std::string> events = EventData(Send("chunks=2 delay=0 malformed").body);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(ParseOrNull(events[0]).is_object());
    EXPECT_TRUE(ParseOrNull(events[1]).is_null()) << events[1];
    EXPECT_TRUE(ParseOrNull(events[2]).is_object());
  }
  {
    SCOPED_TRACE("errorevent");
    std::vector<std::string> events = EventData(Send("chunks=3 delay=0 errorevent").body);
    // Of the three chunks asked for, the first is sent as usual, then the error event comes and
    // ends the stream. The HTTP status was sent before that, so the error shows in the event
    // alone.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})");
  }
  {
    SCOPED_TRACE("bigevent");
    std::vector<json::value> chunks = Chunks(Send("bigevent=1500000"));
    ASSERT_EQ(chunks.size(), 1u);
    // The size is that of the decoded text; the event on the wire is larger by its JSON wrapping.
    EXPECT_EQ(PartTexts(chunks[0]).at(0).size(), 1'500'000u);
  }
}

// Connects, sends `bytes`, reads until the end; `reset` tells whether the
// end was a connection reset rather than an orderly close.
struct RawRead {
  std::string bytes;
  bool reset = false;
};

// Returns when the server ends the connection, so the request must bring that about: by
// "Connection: close", by HTTP/1.0 or by a directive that breaks the connection off. On a
// connection kept open it would go on waiting.
RawRead ReadUntilEnd(int port, const std::string& bytes) {
  test_support::RawClient client(port);
  EXPECT_TRUE(client.Send(bytes));
  client.ReadToEnd();
  return {client.received(), client.reset_by_peer()};
}

// HTTP/1.1 keeps a connection open unless told otherwise, so the close header is added by default
// to give ReadUntilEnd its end. Content-Length counts bytes and not characters, as size() does.
std::string RawRequest(const std::string& body, bool keep_alive = false) {
  return "POST " + std::string(kTarget) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-goog-api-key: " + std::string(kKey) +
         "\r\nContent-Type: application/json\r\n" + (keep_alive ? "" : "Connection: close\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(MockGeminiServer, CutResetsTheConnectionAfterTheFirstChunk) {
  RawRead r = ReadUntilEnd(mock_->port(), RawRequest(RequestBody("#mock chunks=3 delay=0 cut")));
  EXPECT_TRUE(r.reset);
  EXPECT_NE(r.bytes.find("c1p1 "), std::string::npos) << r.bytes;
  EXPECT_EQ(r.bytes.find("c2p1 "), std::string::npos) << r.bytes;
  // A zero-size chunk would tell the client that the stream was complete. Its absence, together
  // with the reset, is what marks the reply as cut short.
  EXPECT_EQ(r.bytes.find("\r\n0\r\n\r\n"), std::string::npos);

  // The same request without `cut` ends in order with the terminal chunk, which shows that the
  // reset above comes from the directive.
  RawRead whole = ReadUntilEnd(mock_->port(), RawRequest(RequestBody("#mock chunks=3 delay=0")));
  EXPECT_FALSE(whole.reset);
  EXPECT_NE(whole.bytes.find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST_F(MockGeminiServer, TriesAnswerEachRequestOfTheSameDirectiveInTurn) {
  // The words differ from every other test's, so that the count starts here.
  const std::string directive = "chunks=1 delay=0 tries=503,429,drop,200 retryafter=1 retrydelay=2.5s";
  HttpResponse first = Send(directive);
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.Header("retry-after"), "1");
  const json::value body = ParseOrNull(first.body);
  ASSERT_TRUE(body.is_object()) << first.body;
  EXPECT_EQ(body.at("error").at("details").at(0).at("retryDelay").as_string(), "2.5s") << first.body;

  HttpResponse second = Send(directive);
  EXPECT_EQ(second.status, 429);
  EXPECT_NE(second.body.find("\"retryDelay\": \"2.5s\""), std::string::npos) << second.body;

  // The body is the one Send would make, so this is the third request for the directive and falls
  // on `drop`. It goes through the raw client because there is no answer to parse, not even a
  // status line.
  RawRead dropped = ReadUntilEnd(mock_->port(), RawRequest(RequestBody("question\n#mock " + directive)));
  EXPECT_TRUE(dropped.bytes.empty()) << dropped.bytes;

  // The list has run out at its last entry.
  for (int i = 0; i < 2; ++i) {
    // These are requests four and five: the fourth takes the list's 200 and the fifth gets it
    // again. Although retryafter=1 is still in the directive, a successful answer must not carry
    // the header.
    HttpResponse reply = Send(directive);
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_FALSE(reply.Has("retry-after"));
    EXPECT_EQ(Chunks(reply).size(), 1u);
  }
}

TEST_F(MockGeminiServer, PacingKeepsItsGaps) {
  const struct {
    std::string directive;
    std::size_t events;
    std::size_t after_event;  // the gap ends at this event (0: from the request)
    // Set 10 to 20 ms below the nominal pause, for jitter in scheduling and arrival. There is no
    // upper bound, so a slow machine does not fail the test by being late.
    long min_ms;
  } cases[] = {
      {"chunks=1 firstdelay=300", 1, 0, 280},
      {"chunks=2 delay=0 stall=400", 2, 1, 380},
      {"chunks=3 delay=150", 3, 2, 140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive);
    TimedResponse t = FetchTimed(mock_->port(), Post(RequestBody("#mock " + c.directive)));
    ASSERT_EQ(t.events.size(), c.events) << t.response.body;
    // Turns the 1-based event number into an index. With after_event = 2 the gap runs from
    // events[1] to events[2]; with 0 it runs from the sending of the request to events[0].
    const auto start = c.after_event == 0 ? 0ms : t.events[c.after_event - 1];
    EXPECT_GE((t.events[c.after_event] - start).count(), c.min_ms);
  }
}

TEST_F(MockGeminiServer, SplitCutsEveryEventInTwoInsideAUtf8Character) {
  HttpResponse r = Send("text=%E4%BD%A0%E5%A5%BD%E4%B8%96%E7%95%8C split=1");
  std::vector<std::string> frames = ChunkFrames(r.raw);
  ASSERT_EQ(frames.size(), 2u);
  const auto last = static_cast<unsigned char>(frames[0].back());
  // In UTF-8 a lead byte has its two top bits set and a continuation byte only the first: 0xE4 &
  // 0xC0 is 0xC0, 0xBD & 0xC0 is 0x80, and ASCII gives 0. So the cut falls right behind a lead
  // byte, and a reader that decodes each write by itself meets half a character.
  EXPECT_EQ(last & 0xC0, 0xC0) << "the first write ends on the lead byte of a multi-byte character";
  EXPECT_EQ(PartTexts(ParseOrNull(EventData(frames[0] + frames[1]).at(0))), std::vector<std::string>{"你好世界"});

  HttpResponse ascii = Send("chunks=2 delay=0 split=0");
  std::vector<std::string> halves = ChunkFrames(ascii.raw);
  // Two events in two writes each. These texts are plain ASCII, so there is no character to cut
  // and the halves of an event may differ by one byte at most.
  ASSERT_EQ(halves.size(), 4u);
  EXPECT_EQ(Chunks(ascii).size(), 2u);
  // The sizes are unsigned, so the smaller is taken from the larger; the other way round the
  // difference would wrap to a huge number.
  EXPECT_LE(
      halves[0].size() > halves[1].size() ? halves[0].size() - halves[1].size() : halves[1].size() - halves[0].size(),
      1u);
}

TEST_F(MockGeminiServer, DripSendsTheBodyOneByteAtATime) {
  HttpResponse r = Send("text=ab drip=0");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<std::string> frames = ChunkFrames(r.raw);
  // The body has had its chunk framing removed, so as many frames as body bytes means one byte per
  // frame. The separators between events are dripped as well.
  ASSERT_EQ(frames.size(), r.body.size());
  for (const auto& frame : frames) EXPECT_EQ(frame.size(), 1u);
  std::vector<json::value> chunks = Chunks(r);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(PartTexts(chunks[0]), std::vector<std::string>{"ab"});
}

TEST_F(MockGeminiServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  const std::string first = RawRequest(RequestBody("#mock text=one"), true);
  std::string second = RawRequest(RequestBody("#mock text=two"));
  // Ask for a 100 Continue before sending the second body, as curl does for large bodies.
  const std::size_t head_end = second.find("\r\n\r\n") + 2;
  second.insert(head_end, "Expect: 100-continue\r\n");
  // Both requests go out in one piece, so the second is already waiting while the first is
  // answered, and its body does not wait for the interim answer.
  RawRead r = ReadUntilEnd(mock_->port(), first + second);
  EXPECT_FALSE(r.reset);
  EXPECT_NE(r.bytes.find("\"one\""), std::string::npos) << r.bytes;
  EXPECT_NE(r.bytes.find("HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos) << r.bytes;
  EXPECT_NE(r.bytes.find("\"two\""), std::string::npos) << r.bytes;
  // Equal first and last positions mean that the text does not occur twice. The first request
  // asked to keep the connection, so the one occurrence belongs to the second answer.
  EXPECT_EQ(r.bytes.find("Connection: close"), r.bytes.rfind("Connection: close")) << "only the last answer closes";
}

TEST_F(MockGeminiServer, Http10ClientsGetAStreamThatEndsWithTheConnection) {
  // keep_alive is true just to leave out the close header. The close then has to follow from the
  // version, since HTTP/1.0 has no chunked coding and the end of the connection marks the end of
  // the body.
  std::string request = RawRequest(RequestBody("#mock chunks=2 delay=0"), true);
  request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
  RawRead r = ReadUntilEnd(mock_->port(), request);
  EXPECT_FALSE(r.reset);
  HttpResponse parsed = test_support::ParseResponse(r.bytes);
  EXPECT_EQ(parsed.status, 200);
  EXPECT_FALSE(parsed.Has("transfer-encoding"));
  EXPECT_EQ(parsed.Header("connection"), "close");
  std::vector<json::value> chunks = Chunks(parsed);
  ASSERT_EQ(chunks.size(), 2u) << r.bytes;
  EXPECT_EQ(PartTexts(chunks[1]), std::vector<std::string>{"c2p1 "});
}

// The answers of a hostile model, as sent: interim answers before the head, a
// 204 without a body, a stream that ends with the connection, trailer
// fields, bytes behind the end, the key in an error message.
TEST_F(MockGeminiServer, HostileAnswersAreSentAsAsked) {
  const std::string stream_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n"
      "Server: mock-gemini\r\nConnection: close\r\n\r\n";
  const std::string key_echo = "(API key: " + std::string(kKey) + ")";
  const struct {
    std::string directive;
    std::string starts;  // the answer's first bytes
    std::string ends;    // its last bytes
    // Most cases leave this empty. Searching for an empty string succeeds at position 0, so the
    // check at the end of the loop passes for them.
    std::string holds = {};
  } cases[] = {
      {"text=a interim=100,103",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n\r\n"
       "HTTP/1.1 200 OK\r\n",
       "\r\n0\r\n\r\n"},
      {"status=204",
       "HTTP/1.1 204 No Content\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nServer: "
       "mock-gemini\r\n"
       "Connection: close\r\n\r\n",
       ""},
      {"nochunk close",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nServer: mock-gemini\r\n"
       "Connection: close\r\n\r\n",
       ""},
      {"nochunk trailers=2", stream_head + "0\r\nx-trailer-0: t\r\nx-trailer-1: t\r\n\r\n", ""},
      {"nochunk after=XY%0D%0A", stream_head + "0\r\n\r\nXY\r\n", ""},
      {"status=400 echokey", "HTTP/1.1 400 Bad Request\r\n", "}\n", key_echo},
      {"chunks=2 delay=0 errorevent echokey", "HTTP/1.1 200 OK\r\n", "\r\n0\r\n\r\n",
       "The model is overloaded. " + key_echo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive);
    const RawRead r = ReadUntilEnd(mock_->port(), RawRequest(RequestBody("#mock " + c.directive)));
    EXPECT_FALSE(r.reset);
    EXPECT_TRUE(r.bytes.starts_with(c.starts)) << r.bytes;
    EXPECT_TRUE(r.bytes.ends_with(c.ends)) << r.bytes;
    // An empty `ends` says that `starts` is the complete answer. ends_with("") is true for any
    // text, so without this comparison extra bytes behind the head would go unnoticed.
    if (c.ends.empty()) {
      EXPECT_EQ(r.bytes, c.starts);
    }
    EXPECT_NE(r.bytes.find(c.holds), std::string::npos) << r.bytes;
  }

  // Framing without end: it goes on for as long as the client reads.
  const struct {
    std::string directive;
    std::string endless;  // what comes once the framing starts to run on
  } endless[] = {
      {"chunks=2 delay=0 endlessext", "\r\n\r\n\r\n5;x=aaaaaaaa"},
      {"chunks=1 endlesstrailer", "\r\n\r\n\r\n0\r\nx-endless: aaaaaaaa"},
  };
  for (const auto& c : endless) {
    SCOPED_TRACE(c.directive);
    test_support::RawClient client(mock_->port());
    ASSERT_TRUE(client.Send(RawRequest(RequestBody("#mock " + c.directive))));
    // These answers have no end, so ReadUntilEnd would not return. The client stops by itself once
    // it holds more than 300000 bytes.
    const std::string got = client.ReadUntil([](const std::string& received) { return received.size() > 300000; });
    ASSERT_GT(got.size(), 300000u);
    EXPECT_NE(got.find(c.endless), std::string::npos) << got.substr(0, 600);
    // The last 200000 bytes must all be the filler letter. This shows that the server is still
    // inside the same chunk extension or trailer field and has not begun a new one.
    EXPECT_EQ(got.find_first_not_of('a', got.size() - 200000), std::string::npos);
  }
}

// A client that goes away mid-reply shows in the log, so that a test can see
// that a stream was closed rather than read to its end.
TEST(MockGeminiLog, LogsAStreamTheClientClosed) {
  // A process of its own, so the log searched below holds this one stream and no closed stream
  // from another test.
  MockGemini mock(std::vector<std::string>{});
  ASSERT_TRUE(mock.ok()) << mock.process().Stderr();
  test_support::RawClient client(mock.port());
  // 1000 chunks at 20 ms would take about 20 s. The client leaves after the second, so the stream
  // is far from its end when the connection goes.
  ASSERT_TRUE(client.Send(RawRequest(RequestBody("#mock chunks=1000 delay=20"))));
  ASSERT_TRUE(client.ReadFor("c2p1 "));
  client.Reset();
  // The server learns of the reset at some later write, so the log line has to be waited for;
  // reading the output at once could miss it.
  ASSERT_TRUE(mock.process().WaitForStdout("stream closed by the client after ", 60s)) << mock.process().Stdout();
  const std::string out = mock.process().Stdout();
  // 34 is the length of the searched text, trailing blank included, which puts `at` on the first
  // digit of the event count. stoi stops at the blank behind the number, and the last check starts
  // at that same blank.
  const std::size_t at = out.find("stream closed by the client after ") + 34;
  const int events = std::stoi(out.substr(at));
  EXPECT_GE(events, 2);
  EXPECT_LT(events, 1000);
  EXPECT_EQ(out.substr(out.find(' ', at), 8), " events\n");
}

TEST(MockGeminiRecord, RecordsEachRequestWithoutTheKey) {
  const std::string secret = "secret-key-3141592653";
  MockGemini mock({"--key-expected", secret});
  ASSERT_TRUE(mock.ok());

  HttpRequest ok = Post(RequestBody("#mock chunks=1 delay=0"), secret);
  ok.headers.emplace_back("X-Custom-Thing", "Value One");
  EXPECT_EQ(test_support::Fetch(mock.port(), ok).status, 200);
  // Refused requests are recorded too, which is why three lines are expected although this one
  // gets a 400.
  EXPECT_EQ(test_support::Fetch(mock.port(), Post("not json at all", "wrong-key")).status, 400);
  EXPECT_EQ(
      test_support::Fetch(mock.port(), Post(RequestBody("hi"), "", std::string(kTarget) + "&key=" + secret)).status,
      200);

  std::vector<json::value> lines = mock.Recorded();
  ASSERT_EQ(lines.size(), 3u);
  const json::object& first = lines[0].as_object();
  EXPECT_EQ(first.at("method"), "POST");
  EXPECT_EQ(first.at("target").as_string(), kTarget);
  // Sent as "X-Custom-Thing": names are recorded in lower case, while the value keeps its case.
  EXPECT_EQ(first.at("headers").at("x-custom-thing"), "Value One");
  EXPECT_EQ(first.at("headers").at("content-type"), "application/json");
  EXPECT_EQ(first.at("headers").at("x-goog-api-key"), "<redacted>");
  EXPECT_EQ(first.at("body"), json::parse(RequestBody("#mock chunks=1 delay=0")));
  EXPECT_EQ(first.at("keyOk"), true);

  const json::object& second = lines[1].as_object();
  // A body that is not JSON is recorded as a plain string; the first request's body above is
  // recorded as parsed JSON.
  EXPECT_EQ(second.at("body"), "not json at all");
  EXPECT_EQ(second.at("keyOk"), false);

  const json::object& third = lines[2].as_object();
  EXPECT_EQ(third.at("target").as_string(), std::string(kTarget) + "&key=<redacted>");
  // This request has no key header, so the key in the query string must be what was accepted. The
  // record keeps the parameter's name and hides its value.
  EXPECT_EQ(third.at("keyOk"), true);
  EXPECT_FALSE(third.at("headers").as_object().contains("x-goog-api-key"));

  // Searches the whole record file and log, so the key would be found in whatever field or line it
  // turned up.
  EXPECT_EQ(test_support::ReadFile(mock.RecordPath()).find(secret), std::string::npos);
  EXPECT_EQ(mock.process().Stdout().find(secret), std::string::npos);
  // " -> 200" directly behind alt=sse fits the first request. The third has its key parameter in
  // between, and the second was answered with 400.
  EXPECT_NE(mock.process().Stdout().find("POST /v1beta/models/gemini-test:streamGenerateContent?alt=sse -> 200"),
            std::string::npos)
      << mock.process().Stdout();
}

TEST(MockGeminiScript, CommandLineScriptAppliesWhenTheLastTurnHasNoDirective) {
  MockGemini mock({"--script", "chunks=2 parts=3 delay=0", "--quiet"});
  ASSERT_TRUE(mock.ok());
  // A directive in an earlier turn is not the last turn's.
  HttpResponse defaults = test_support::Fetch(mock.port(), Post(RequestBody("plain question", "#mock chunks=5")));
  std::vector<json::value> chunks = Chunks(defaults);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(PartTexts(chunks[1]), (std::vector<std::string>{"c2p1 ", "c2p2 ", "c2p3 "}));

  // The directive is indented and stands between two other lines. It must be recognised there, and
  // the line after it must not be read as part of it.
  HttpResponse directed = test_support::Fetch(mock.port(), Post(RequestBody("q\n  #mock chunks=4 delay=0\nmore")));
  chunks = Chunks(directed);
  ASSERT_EQ(chunks.size(), 4u);
  // The script asks for parts=3, yet this chunk has a single part. Settings from the command line
  // are not merged into a directive, which starts again from the built-in values.
  EXPECT_EQ(PartTexts(chunks[3]), std::vector<std::string>{"c4p1 "}) << "a directive replaces the defaults";
  EXPECT_EQ(mock.process().Stdout().find("POST"), std::string::npos) << "--quiet logs no requests";
}

TEST(MockGeminiStart, BadCommandLinesExitWithStatus2) {
  // Covers a value out of range, an unknown script word, an address without a port, an unknown
  // option and a certificate file that does not exist.
  const std::vector<std::vector<std::string>> cases = {
      {"--script", "chunks=0"}, {"--script", "nonsense"},       {"--listen", "127.0.0.1"},
      {"--frobnicate"},         {"--cert", "/nonexistent.pem"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    std::vector<std::string> argv = {MOCK_GEMINI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::Process::Options options;
    options.args = argv;
    test_support::Process p(std::move(options));
    const int code = p.Wait(30s);
    // The certificate case may also end with 1; the other command lines must give exactly 2. In
    // all cases the process has to say something on stderr.
    EXPECT_TRUE(code == 2 || (args[0] == "--cert" && code == 1)) << code;
    EXPECT_FALSE(p.Stderr().empty());
  }
}

TEST(MockGeminiTls, ServesStreamsOverTlsWithTheTestCertificate) {
  // The second argument turns TLS on, as the https base URL below shows. No expected key is set,
  // so the key "any" that curl sends is accepted.
  MockGemini mock({"--script", "chunks=2 delay=0"}, true);
  ASSERT_TRUE(mock.ok()) << "openssl or the mock failed";
  EXPECT_EQ(mock.BaseURL(), "https://127.0.0.1:" + std::to_string(mock.port()));
  const std::string url = mock.BaseURL() + std::string(kTarget);

  // Runs curl to its end and hands back the finished process, so the caller can read its output
  // and ask for its exit code again. --data makes the request a POST, and -sS hides the progress
  // display but keeps error messages for the failure text.
  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "/usr/bin/curl",  "-sS", "-N", "-H", "x-goog-api-key: any", "-H", "Content-Type: application/json", "--data",
        RequestBody("hi")};
    args.insert(args.end(), extra.begin(), extra.end());
    test_support::Process::Options options;
    options.args = std::move(args);
    auto p = std::make_unique<test_support::Process>(std::move(options));
    EXPECT_NE(p->Wait(20s), -1);
    return p;
  };
  // The URL is given twice, so curl makes two requests and writes both bodies to stdout one after
  // the other.
  auto trusted = curl({"--cacert", mock.CertFile(), url, url});
  EXPECT_EQ(trusted->Wait(), 0) << trusted->Stderr();
  HttpResponse streamed;
  // Chunks reads nothing but the body, so curl's output can be put into an otherwise empty
  // response. Two replies of two chunks give four events, and index 3 is the second chunk of the
  // second reply.
  streamed.body = trusted->Stdout();
  std::vector<json::value> chunks = Chunks(streamed);
  ASSERT_EQ(chunks.size(), 4u) << trusted->Stdout();
  EXPECT_EQ(PartTexts(chunks[3]), std::vector<std::string>{"c2p1 "});
  EXPECT_EQ(mock.Recorded().size(), 2u);

  auto untrusted = curl({url});
  // 60 is curl's exit code for a server certificate it cannot verify. It shows that the run above
  // succeeded because of --cacert and not because the system already accepted the certificate.
  EXPECT_EQ(untrusted->Wait(), 60) << "the certificate is not trusted without --cacert";
}

}  // namespace
