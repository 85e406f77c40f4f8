// One chat exchange end to end: the real service against the stand-in model.
// The answer's exact bytes, what the model receives, the usage figures, the
// audit line, streaming while the model still sends, parallel exchanges, and
// the TLS path.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/service_fixture.h"

namespace {

namespace json = boost::json;
using namespace test_support;

// Twelve characters with no line feed behind them: the stream ends right at the bracket. The
// parallel test compares a tail of 12 characters with this text, so a change of its length must be
// made there too.
constexpr char kDone[] = "data: [DONE]";

// Turns role and content pairs into the JSON array that the chat route takes, in the order given,
// because the last record is the new message. Serialising escapes quotes and line feeds, so a test
// may put a raw "\n#mock ..." directive into a content.
std::string Messages(const std::vector<std::pair<std::string, std::string>>& msgs) {
  json::array a;
  for (const auto& [role, content] : msgs) a.push_back(json::object{{"role", role}, {"content", content}});
  return json::serialize(a);
}

// The agent "tutor" in a fresh agents folder, audit lines under logs/.
class ChatExchange : public ServiceFixture {
 protected:
  // Both prompts must be on disk before a service reads them, so each test starts its service from
  // its own body, after this has run. The prompts' exact text comes back in WhatTheModelReceives,
  // where the angle brackets would show any change made to them on the way.
  void SetUp() override {
    WriteAgent("tutor", "Tutor");
    dir_.Write("agents/tutor/system_prompt.txt", "You are <Tutor>.");
    dir_.Write("agents/tutor/initial_prompt.txt", "Greet me.");
  }

  // Starts the mock with `mock_args` and the service against it.
  void Start(std::vector<std::string> mock_args = {}, bool tls = false,
             std::map<std::string, std::optional<std::string>> env_extra = {},
             std::vector<std::string> service_args = {}) {
    // `mock_args` is a copy, so the key goes behind the test's own arguments without touching the
    // caller's list. With a key to expect, the mock can report in its record whether the service
    // sent the right one, as `keyOk`.
    mock_args.insert(mock_args.end(), {"--key-expected", "test-key-0123456789"});
    ServiceFixture::Start({.model_args = mock_args, .tls = tls, .env = env_extra, .args = service_args});
  }

  HttpResponse Chat(const std::string& body) { return PostJSON(port(), "/tutor/chat", body); }
};

// The line with its timestamp value replaced by "T", after checking its form.
std::string WithoutTimestamp(const std::string& line) {
  // The fraction is optional, has at most nine digits and may not end in zero: "05Z" and "05.12Z"
  // pass, "05.120Z" does not. The raw string needs its `re` delimiter because the pattern itself
  // contains a parenthesis followed by a quote, which would end a plain one.
  static const std::regex kStamp(R"re(^\{"timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, kStamp)) << line;
  // A line of the wrong form has already failed the test above; handing it back unchanged lets the
  // caller's comparison show it in full as well.
  if (m.empty()) return line;
  // The match is anchored at the start and includes the closing quote of the timestamp, so its
  // length is the index of the comma that follows.
  return R"({"timestamp":"T")" + line.substr(static_cast<size_t>(m.length(0)));
}

TEST_F(ChatExchange, ExactBytesOfAMultiChunkExchangeAndItsAuditLine) {
  Start({"--script", "delay=0"});
  const HttpResponse ok =
      Chat(Messages({{"user", "Hi & <bye>"}, {"model", "Hello."}, {"user", "Go on <b>\n#mock chunks=2 parts=2"}}));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("content-type"), "text/event-stream");
  // Two chunks of two parts give four content events, one for each part, then one usage event. The
  // mock counts 12 prompt tokens and 3 for each chunk, so 12 + 2 * 3 = 18 in total.
  EXPECT_EQ(ok.body,
            "data: {\"content\":\"c1p1 \"}\n\n"
            "data: {\"content\":\"c1p2 \"}\n\n"
            "data: {\"content\":\"c2p1 \"}\n\n"
            "data: {\"content\":\"c2p2 \"}\n\n"
            "data: {\"PromptTokenCount\":12,\"CachedContentTokenCount\":0,\"CandidatesTokenCount\":6,"
            "\"TotalTokenCount\":18}\n\n"
            "data: [DONE]");

  const std::vector<std::string> lines = AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      WithoutTimestamp(lines[0]),
      R"({"timestamp":"T","userMsg":"Go on \u003cb\u003e\n#mock chunks=2 parts=2","modelMsg":"c1p1 c1p2 c2p1 c2p2 ",)"
      R"("feedback":{"BlockReason":0,"SafetyRatings":null},"usage":{"PromptTokenCount":12,)"
      R"("CachedContentTokenCount":0,"CandidatesTokenCount":6,"TotalTokenCount":18},)"
      R"("clientIP":"127.0.0.1","clientUserAgent":""})");
  const std::string log = Log();
  // The count logged is one above the number of chunks: 3 for the 2 chunks asked for.
  EXPECT_NE(log.find("AI Response took 3 iterations"), std::string::npos) << log;
  EXPECT_NE(log.find("usage: &{PromptTokenCount:12 CachedContentTokenCount:0 CandidatesTokenCount:6 "
                     "TotalTokenCount:18}"),
            std::string::npos)
      << log;
}

TEST_F(ChatExchange, WhatTheModelReceives) {
  Start({"--script", "delay=0 chunks=1"}, false, {}, {"-model", "gemini-test"});
  // The empty "model" record of a failed turn and the "system" record are
  // not sent; roles pass unchanged, the last record goes as "user".
  ASSERT_EQ(Chat(Messages({{"user", "A <1>"}, {"model", ""}, {"system", "S"}, {"user", "B"}, {"model", "C"}})).status,
            200);
  std::vector<json::value> rec = mock_->Recorded();
  ASSERT_EQ(rec.size(), 1u);
  const json::object& r = rec[0].as_object();
  EXPECT_EQ(r.at("method"), "POST");
  EXPECT_EQ(r.at("target"), "/v1beta/models/gemini-test:streamGenerateContent?alt=sse");
  EXPECT_EQ(r.at("keyOk"), true);
  const json::object& headers = r.at("headers").as_object();
  // The record holds a placeholder instead of the key, so this shows only that the header was
  // sent; that its value was right rests on `keyOk` above.
  EXPECT_EQ(headers.at("x-goog-api-key"), "<redacted>");
  EXPECT_EQ(headers.at("content-type"), "application/json");
  // `if_contains` gives a null pointer for an absent member: the request must not carry an Expect
  // header, which would ask the server for a go-ahead before the body.
  EXPECT_EQ(headers.if_contains("expect"), nullptr);
  // Five records go in and three come out, behind the opening prompt: "A <1>", "B" and "C". "C"
  // was posted as "model" but has the role "user" here, being the last.
  const json::value want = json::parse(
      R"({"contents":[{"role":"user","parts":[{"text":"Greet me."}]},{"role":"user","parts":[{"text":"A <1>"}]},)"
      R"({"role":"user","parts":[{"text":"B"}]},{"role":"user","parts":[{"text":"C"}]}],)"
      R"("systemInstruction":{"role":"user","parts":[{"text":"You are <Tutor>."}]},)"
      R"("safetySettings":[{"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_ONLY_HIGH"},)"
      R"({"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_ONLY_HIGH"},)"
      R"({"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_ONLY_HIGH"},)"
      R"({"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"}],)"
      R"("generationConfig":{"candidateCount":1,"temperature":0.8}})");
  // Serialising both keeps member order in the comparison.
  EXPECT_EQ(json::serialize(r.at("body")), json::serialize(want));
  const std::vector<std::string> lines = AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  // The audit line takes its user message from the last record whatever role that was posted with.
  EXPECT_NE(lines[0].find(R"("userMsg":"C")"), std::string::npos) << lines[0];
}

TEST_F(ChatExchange, ModelNamesWithASlashGoUnchanged) {
  // A name that holds a slash goes into the path as it is, while the plain "gemini-test" of the
  // test above gets "models/" put before it.
  Start({"--script", "delay=0 chunks=1"}, false, {}, {"-model", "tunedModels/mine"});
  ASSERT_EQ(Chat("[]").status, 200);
  std::vector<json::value> rec = mock_->Recorded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].at("target"), "/v1beta/tunedModels/mine:streamGenerateContent?alt=sse");
  // No record: the opening prompt alone is the new message.
  EXPECT_EQ(json::serialize(rec[0].at("body").at("contents")), R"([{"role":"user","parts":[{"text":"Greet me."}]}])");
  const std::vector<std::string> lines = AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("userMsg":"")"), std::string::npos) << lines[0];
}

TEST_F(ChatExchange, UsageIsTheLastOneAnyChunkCarried) {
  Start({"--script", "delay=0"});
  // `want` is both the usage event sent to the browser and the `usage` member of the audit line,
  // so one string checks the two. `nil_record` says whether the log must note that no chunk
  // carried any usage.
  struct Case {
    const char* usage;
    const char* want;
    bool nil_record;
  };
  // With three chunks at 3 tokens each, the last chunk reports 9 and a total of 12 + 9 = 21. For
  // "first" the figures stay at 3 and 15: later chunks without usage must not reset them. For
  // "none" the browser still gets an event, all zeros.
  const Case cases[] = {
      {"all", R"({"PromptTokenCount":12,"CachedContentTokenCount":0,"CandidatesTokenCount":9,"TotalTokenCount":21})",
       false},
      {"first", R"({"PromptTokenCount":12,"CachedContentTokenCount":0,"CandidatesTokenCount":3,"TotalTokenCount":15})",
       false},
      {"last", R"({"PromptTokenCount":12,"CachedContentTokenCount":0,"CandidatesTokenCount":9,"TotalTokenCount":21})",
       false},
      {"none", R"({"PromptTokenCount":0,"CachedContentTokenCount":0,"CandidatesTokenCount":0,"TotalTokenCount":0})",
       true},
  };
  // One service handles all the cases, so the audit file grows by one line for each; the log grows
  // too, hence the difference of two counts below.
  size_t line = 0;
  for (const Case& c : cases) {
    const int nil_before = Count(Log(), "Server response usage is nil");
    const HttpResponse r = Chat(Messages({{"user", std::string("#mock chunks=3 usage=") + c.usage}}));
    ASSERT_EQ(r.status, 200) << c.usage;
    const std::string want_tail = std::string("data: ") + c.want + "\n\n" + kDone;
    // Without `std::min`, a body shorter than the expected tail would make the unsigned
    // subtraction wrap and `substr` throw; this way the short body is compared and shown.
    EXPECT_EQ(r.body.substr(r.body.size() - std::min(r.body.size(), want_tail.size())), want_tail) << c.usage;
    const std::vector<std::string> lines = AuditLines();
    ASSERT_EQ(lines.size(), ++line) << c.usage;
    EXPECT_NE(lines.back().find(std::string(R"("usage":)") + c.want), std::string::npos) << lines.back();
    EXPECT_EQ(Count(Log(), "Server response usage is nil") - nil_before, c.nil_record ? 1 : 0) << c.usage;
  }
}

TEST_F(ChatExchange, EventsReachTheBrowserWhileTheModelStillSends) {
  // Each chunk's text is the moment the mock sent it; the first event must
  // arrive before the last one was even sent.
  Start();
  // Zero means that no content event has arrived yet, so the callback sets it once and later
  // events leave it alone.
  std::int64_t first_arrival_us = 0;
  const HttpResponse r = Fetch(port(),
                               HttpRequest{"POST",
                                           "/tutor/chat",
                                           {{"Content-Type", "application/json"}},
                                           Messages({{"user", "#mock chunks=5 stamp delay=300"}})},
                               [&](const std::string& bytes) {
                                 if (first_arrival_us == 0 && bytes.find("data: {\"content\"") != std::string::npos) {
                                   // The wall clock, not the steady one: the value is compared
                                   // with stamps taken in the mock, and a steady clock's starting
                                   // point has no agreed meaning between processes.
                                   first_arrival_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count();
                                 }
                               });
  ASSERT_EQ(r.status, 200);
  static const std::regex kStamp(R"re(data: \{"content":"(\d+) "\})re");
  std::vector<std::int64_t> stamps;
  for (std::sregex_iterator it(r.body.begin(), r.body.end(), kStamp), end; it != end; ++it) {
    stamps.push_back(std::stoll((*it)[1]));
  }
  // Must stop the test when it fails, because `stamps.back()` below is undefined on an empty
  // vector.
  ASSERT_EQ(stamps.size(), 5u) << r.body;
  ASSERT_GT(first_arrival_us, 0);
  // A service that held the reply back until its end would deliver the first event only after the
  // fifth stamp was taken, and this would fail.
  EXPECT_LT(first_arrival_us, stamps.back()) << "the first event waited for the whole reply";
}

TEST_F(ChatExchange, FiftyParallelExchangesLeaveFiftyWholeLines) {
  Start({"--script", "chunks=5 delay=20"});
  constexpr int kN = 50;
  // Sized before the threads start, so that each one writes its own element and nothing is moved
  // or needs a lock; the results are read only after the joins.
  std::vector<HttpResponse> answers(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      answers[static_cast<size_t>(i)] = Chat(Messages({{"user", "question " + std::to_string(i)}}));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kN; ++i) {
    const HttpResponse& r = answers[static_cast<size_t>(i)];
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(Count(r.body, "data: {\"content\""), 5) << i;
    // The size is tested first, since the subtraction would wrap on a body shorter than 12.
    EXPECT_TRUE(r.body.size() >= 12 && r.body.substr(r.body.size() - 12) == kDone) << i;
  }
  const std::vector<std::string> lines = AuditLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kN));
  // With exactly 50 lines, 50 different questions mean that none was lost or written twice; one
  // repeated line would leave 49.
  std::set<std::string> questions;
  for (const std::string& line : lines) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    questions.insert(std::string(v.at("userMsg").as_string()));
    EXPECT_EQ(v.at("modelMsg").as_string(), "c1p1 c2p1 c3p1 c4p1 c5p1 ");
    // 12 for the prompt and 5 chunks of 3 tokens: 27.
    EXPECT_EQ(v.at("usage").at("TotalTokenCount"), 27);
  }
  EXPECT_EQ(questions.size(), static_cast<size_t>(kN));
}

TEST_F(ChatExchange, TlsWithTheMocksCertificate) {
  Start({"--script", "chunks=2 delay=0"}, true, {{"BRINMOOR_CA_FILE", std::nullopt}});
  // The service trusts only the system's store here: the mock's certificate
  // is refused, and the stream still ends properly.
  HttpResponse refused = Chat(Messages({{"user", "hi"}}));
  // A failed model call does not show in the status: the error comes as an event in the stream,
  // followed by a usage event of zeros and the usual end.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body,
            "data: {\"error\":{\"status\":0,\"message\":\"the connection to the model failed\"}}\n\n"
            "data: {\"PromptTokenCount\":0,\"CachedContentTokenCount\":0,\"CandidatesTokenCount\":0,"
            "\"TotalTokenCount\":0}\n\ndata: [DONE]");
  EXPECT_NE(Log().find("Failed to get response: model API request failed: TLS handshake with 127.0.0.1: "
                       "self-signed certificate"),
            std::string::npos)
      << Log();

  // Trusting the mock's certificate, the same exchange goes through.
  ASSERT_NO_FATAL_FAILURE(StartService({.env = {{"BRINMOOR_CA_FILE", mock_->CertFile()}}}));
  // `rfind` with position 0 looks only at the start, so this is a prefix test. It makes sure that
  // the exchange below really runs over TLS.
  ASSERT_EQ(mock_->BaseURL().rfind("https://", 0), 0u);
  HttpResponse r = Chat(Messages({{"user", "hi"}}));
  EXPECT_EQ(r.body,
            "data: {\"content\":\"c1p1 \"}\n\ndata: {\"content\":\"c2p1 \"}\n\n"
            "data: {\"PromptTokenCount\":12,\"CachedContentTokenCount\":0,\"CandidatesTokenCount\":6,"
            "\"TotalTokenCount\":18}\n\ndata: [DONE]");
  // Both services write to the same audit folder, so the count covers the two of them.
  EXPECT_EQ(AuditLines().size(), 2u);  // the refused exchange left one too
}

// Bytes the model sends unasked behind an answer's end, here a whole forged
// answer, never become the next exchange's answer; over TLS, they wait in
// the TLS layer rather than the socket. The exchanges run one after another
// on one kept-alive connection, so on one serving thread with one pool of
// model connections.
TEST_F(ChatExchange, BytesBehindAnAnswerNeverBecomeTheNextOne) {
  const std::string forged = test_support::ForgedAnswerAfterDirective();
  // Each pass starts its own model and service, so the two kinds of connection share no pool.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ServiceSetup setup{.model_args = {"--script", "delay=0", "--key-expected", "test-key-0123456789", "--quiet"},
                       .tls = tls};
    ASSERT_NO_FATAL_FAILURE(StartModel(setup));
    // The certificate's path comes from the running mock, so the model has to start before this
    // line and the service after it.
    if (tls) setup.env["BRINMOOR_CA_FILE"] = mock_->CertFile();
    ASSERT_NO_FATAL_FAILURE(StartService(setup));
    std::vector<ChatCall> calls(3);
    // Only the first exchange makes the mock send the extra answer; the second and third are the
    // ones that could wrongly pick it up.
    calls[0].body = ChatBody("#mock text=one " + forged);
    calls[1].body = ChatBody("#mock text=two");
    calls[2].body = ChatBody("#mock text=three");
    // One call at a time keeps the order that the test depends on, and `keep_bodies` is needed
    // because the checks below read the bodies.
    const std::vector<ChatOutcome> outcomes = RunChats(port(), calls, {.concurrency = 1, .keep_bodies = true});
    ASSERT_EQ(outcomes.size(), 3u);
    const char* texts[] = {"one", "two", "three"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(outcomes[i].status, 200) << outcomes[i].error;
      // Each answer must open with its own text. Were leftover bytes read as a reply, "two" would
      // be displaced by the forged one, and "three" could get the answer meant for "two".
      EXPECT_TRUE(outcomes[i].body.starts_with("data: {\"content\":\"" + std::string(texts[i]) + "\"}\n\n"))
          << outcomes[i].body;
      // Looks through the whole body, so that forged text tacked on behind a right beginning fails
      // too, in the first answer as well.
      EXPECT_EQ(outcomes[i].body.find("FORGED"), std::string::npos);
    }
  }
}

}  // namespace
