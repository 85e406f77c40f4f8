// Each agent its own model and settings, and the tries of the model before
// its reply begins: what the stand-in model receives (it records every
// request and answers each try as scripted), the records, the audit lines,
// the events and the metrics of the real service.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "exchange/chat_turns.h"
#include "gemini/request.h"
#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/raw_client.h"
#include "support/service_fixture.h"
#include "support/wait.h"

namespace {

namespace json = boost::json;
using namespace test_support;
using namespace std::chrono_literals;

// Reply bodies are checked with ends_with against this text, so it carries no newline: nothing may
// follow the closing mark, on failed replies as on complete ones.
constexpr std::string_view kDone = "data: [DONE]";
// Only the start of a content event, up to its first key, so that it can be counted whatever text
// the event carries and cannot match an error or usage event.
constexpr std::string_view kContent = "data: {\"content\"";
constexpr std::string_view kServiceModel = "gemini-flash-latest";  // the default -model

// Counts matches that do not overlap, as each search resumes after the last match. `what` must not
// be empty: an empty text matches where the search stands, and the loop would never end.
int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The text of the last user turn of a recorded request.
std::string LastTurn(const json::value& request) {
  // The agent's initial prompt is a user turn too, so the last turn has to be taken to get the
  // text of the chat itself. A request of another shape makes at() throw, which fails the test.
  const json::array& contents = request.at("body").at("contents").as_array();
  return std::string(contents.back().at("parts").at(0).at("text").as_string());
}

// The model a recorded request asked for.
std::string ModelOf(const json::value& request) {
  // The model stands in the request's target, not in its body. The 8 is the length of "/models/":
  // a target holding "/models/backup:" gives "backup", the text from there up to the colon.
  const std::string target(request.at("target").as_string());
  const std::size_t from = target.find("/models/") + 8;
  return target.substr(from, target.find(':', from) - from);
}

class AgentModels : public ServiceFixture {
 protected:
  // The prompts are the same for each agent, and the first test builds its expected request from
  // these very texts, so a change here has to be made there too.
  void WriteAgentFile(const std::string& id, const std::string& agent_json) {
    dir_.Write("agents/" + id + "/agent.json", agent_json);
    dir_.Write("agents/" + id + "/system_prompt.txt", "Be brief.");
    dir_.Write("agents/" + id + "/initial_prompt.txt", "Greet me.");
  }
  void StartWith(std::map<std::string, std::optional<std::string>> env = {}) {
    // Figure and Scrape need the admin listener, so each start asks for one, with port 0 leaving
    // the choice of port to the system. emplace keeps a value the caller has already set for this
    // key.
    env.emplace("BRINMOOR_ADMIN_LISTEN", "127.0.0.1:0");
    Start({.env = env});
    ASSERT_GT(port(), 0) << Log();
  }
  HttpResponse Chat(const std::string& agent, const std::string& text) {
    return PostJSON(port(), "/" + agent + "/chat", ChatBody(text));
  }
  // Colour codes would split a record into pieces, and the searches for whole records below would
  // miss it. Offsets into the log must be taken from this text as well, not from Log().
  std::string Records() const { return WithoutColours(Log()); }
  // The requests the model received whose last turn is `text`, in order.
  std::vector<json::value> RequestsFor(const std::string& text) const {
    // The requests of the whole test are gone through, so a chat is told from the others by its
    // text alone. Each case therefore puts its own name or agent into the text it sends.
    std::vector<json::value> out;
    for (json::value& r : mock_->Recorded()) {
      if (LastTurn(r) == text) out.push_back(std::move(r));
    }
    return out;
  }
  json::object LastAudit(const std::string& agent) const {
    const std::vector<std::string> lines = AuditLines(agent);
    // With no line written yet the result is an empty object, so that a caller can poll with
    // contains() before the first line is there; parsing back() of an empty list would be
    // undefined.
    if (lines.empty()) return {};
    return json::parse(lines.back()).as_object();
  }
  // Waits until the agent's last audit line is that of the chat `text`.
  bool WaitForAuditOf(const std::string& agent, const std::string& text) const {
    // Where several chats go to one agent, the last line may still be that of the chat before, as
    // the reply can reach the client before its line is written. Waiting for the text, not for a
    // number of lines, rules that out.
    return WaitUntil(
        [&] {
          const json::object line = LastAudit(agent);
          return line.contains("userMsg") && line.at("userMsg").as_string() == text;
        },
        30s);
  }
  std::string Scrape() const { return Get(admin_port(), "/metrics").body; }
  // The value of the series `series` (its whole name and labels); -1 when absent.
  double Figure(const std::string& series) const {
    const std::string text = Scrape();
    // The newline before and the blank after make the match a whole name with its labels, not a
    // part of a longer one. The labels are compared as text, so `series` must give them in the
    // order the service prints. The 2 added below skips that newline and blank.
    const std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
  }
};

// Each agent's settings are followed to the request sent and to the audit line. The audit line
// names a model only when it is not the service's own: "same" spells out the default model and so
// gets no "model" key, just like "plain", while "pro" gets one.
TEST_F(AgentModels, EachSettingReachesTheModelAsTheApiNamesIt) {
  // The key the service does not know must neither stop the start nor change the request: "plain"
  // is held to the default settings below.
  WriteAgentFile("plain", R"({"id":"plain","name":"Plain","unknownKey":[1,2]})");
  // The thinkingBudget of 0 is a setting, not a missing one: it must arrive as 0, inside
  // "thinkingConfig", while the other keys lie directly in the generation config.
  WriteAgentFile("tuned", R"({"id":"tuned","temperature":0.2,"topP":0.9,"topK":20,"maxOutputTokens":300,)"
                          R"("stopSequences":["END","STOP"],"thinkingBudget":0})");
  // The key is written "Model" here and must be taken like "model". The fallback is never asked,
  // since the agent's model answers at the first try.
  WriteAgentFile("pro", R"({"id":"pro","Model":"gemini-2.5-pro","fallbackModels":["gemini-flash-latest"]})");
  WriteAgentFile("same", R"({"id":"same","model":"gemini-flash-latest"})");
  StartWith();

  const struct {
    const char* agent;
    const char* model;
    const char* generation_config;
    const char* audit_model;  // "": no "model" key
  } cases[] = {
      {"plain", "gemini-flash-latest", R"({"candidateCount":1,"temperature":0.8})", ""},
      {"tuned", "gemini-flash-latest",
       R"({"candidateCount":1,"temperature":0.2,"topP":0.9,"topK":20,"maxOutputTokens":300,)"
       R"("stopSequences":["END","STOP"],"thinkingConfig":{"thinkingBudget":0}})",
       ""},
      {"pro", "gemini-2.5-pro", R"({"candidateCount":1,"temperature":0.8})", "gemini-2.5-pro"},
      {"same", "gemini-flash-latest", R"({"candidateCount":1,"temperature":0.8})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::string text = std::string("hello from ") + c.agent + "\n#mock chunks=2 delay=0";
    const HttpResponse r = Chat(c.agent, text);
    EXPECT_TRUE(r.body.ends_with(kDone)) << r.body;
    const std::vector<json::value> sent = RequestsFor(text);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ModelOf(sent[0]), c.model);
    // Parsed values are compared, so the order of the keys in the request does not matter, but an
    // extra or missing key does: a setting the agent leaves out must not be sent.
    EXPECT_EQ(sent[0].at("body").at("generationConfig"), json::parse(c.generation_config));

    ASSERT_TRUE(WaitForAuditLines(1, c.agent));
    const json::object line = LastAudit(c.agent);
    std::vector<std::string> keys;
    // A Boost.JSON object is walked in the order its keys were parsed, so this list also pins the
    // order of the keys in the audit line, with "model" coming last.
    for (const auto& member : line) keys.emplace_back(member.key());
    std::vector<std::string> want = {"timestamp", "userMsg",  "modelMsg",       "feedback",
                                     "usage",     "clientIP", "clientUserAgent"};
    if (*c.audit_model != '\0') want.emplace_back("model");
    EXPECT_EQ(keys, want);
    if (*c.audit_model != '\0') {
      EXPECT_EQ(line.at("model").as_string(), c.audit_model);
    }
  }

  // An agent without the new keys sends today's request, whole: the same
  // value as the request body the exchange builds with the fixed settings.
  const std::vector<json::value> plain = RequestsFor("hello from plain\n#mock chunks=2 delay=0");
  ASSERT_EQ(plain.size(), 1u);
  const std::vector<brinmoor::gemini::Content> turns = {
      {"user", {brinmoor::gemini::Part{"Greet me."}}},
      {"user", {brinmoor::gemini::Part{"hello from plain\n#mock chunks=2 delay=0"}}}};
  EXPECT_EQ(plain[0].at("body"),
            json::parse(brinmoor::gemini::BuildRequestBody(brinmoor::exchange::NewModelSettings("Be brief."), turns)));
}

// The cases cover a number out of range, a bad element within a list and a value of the wrong
// type. For the list the error quotes the element at fault, 1, not the whole list.
TEST_F(AgentModels, AValueOutOfRangeStopsTheStartNamingTheAgentTheKeyAndTheRange) {
  const struct {
    const char* agent_json;
    const char* error;
  } cases[] = {
      {R"({"id":"tutor","temperature":3})", R"(agent "tutor": key "temperature" must be a number from 0 to 2, not 3)"},
      {R"({"id":"tutor","stopSequences":["a",1]})",
       R"(agent "tutor": key "stopSequences" must be a list of at most 5 texts, none empty, not 1)"},
      {R"({"id":"tutor","thinkingBudget":"none"})",
       R"(agent "tutor": key "thinkingBudget" must be a whole number from -1 to 2147483647, not "none")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_json);
    WriteAgentFile("tutor", c.agent_json);
    // The service is run as a bare process, since it is expected to exit by itself with status 1
    // and not to come up. The same agent file is written anew for each case.
    Process p(
        Process::Options{.args = {BRINMOOR_BIN, "-listen", "127.0.0.1:0", "-agents", agents()}, .env = ServiceEnv()});
    EXPECT_EQ(p.Wait(), 1);
    // The closing newline belongs to the text looked for, so the record must end right after the
    // error.
    EXPECT_NE(WithoutColours(p.Stdout())
                  .find("Failed to load agents: failed to load agent from file '" + agents() +
                        "/tutor/agent.json': " + c.error + "\n"),
              std::string::npos)
        << p.Stdout();
  }
}

// The file is changed before the signal, and the chat is sent only after the failure is logged.
// Without that wait the chat could run before the reload, and finding topK 7 would prove nothing.
TEST_F(AgentModels, AValueOutOfRangeFailsAReloadAndTheSettingsInForceStay) {
  WriteAgentFile("tutor", R"({"id":"tutor","topK":7})");
  StartWith();
  WriteAgentFile("tutor", R"({"id":"tutor","topK":0})");
  process().Signal(SIGHUP);
  ASSERT_TRUE(WaitForLog("Failed to reload agents: ")) << Log();
  EXPECT_NE(Records().find("Failed to reload agents: failed to load agent from file '" + agents() +
                           "/tutor/agent.json': agent \"tutor\": key \"topK\" must be a whole number from 1 to "
                           "2147483647, not 0; the 1 agents loaded before stay in force"),
            std::string::npos)
      << Records();
  Chat("tutor", "after\n#mock chunks=1 delay=0");
  const std::vector<json::value> sent = RequestsFor("after\n#mock chunks=1 delay=0");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("body").at("generationConfig").at("topK"), 7);
}

// The waits a record announces ("trying it again in 0.73s"), in seconds.
std::vector<double> AnnouncedWaits(const std::string& records, const std::string& model) {
  std::vector<double> out;
  // `[^\n]*` keeps a match within one record, and "of 2" holds the number of retries allowed. The
  // model goes into the pattern as it is, so a dot in its name would match any character; the name
  // used here has none.
  const std::regex retry("Model \"" + model + "\" [^\n]*; trying it again in ([0-9.]+)s \\(retry [0-9]+ of 2\\)");
  for (std::sregex_iterator it(records.begin(), records.end(), retry), end; it != end; ++it) {
    out.push_back(std::stod((*it)[1]));
  }
  return out;
}

TEST_F(AgentModels, TransientFailuresAreTriedAgainAndOthersAreNot) {
  WriteAgentFile("tutor", R"({"id":"tutor"})");
  // However slow the machine, no keep-alive comes between the events looked at.
  StartWith({{"BRINMOOR_HEARTBEAT_SECONDS", "86400"}});
  const struct {
    const char* name;
    const char* directive;
    // One more than the waits and backoffs of the case together: "tries=503,503,200" makes two
    // retries and so three requests.
    int requests;               // the model received
    int content_events;         // the browser got
    const char* error;          // the error event's start; "" for none
    std::vector<double> waits;  // exact, when the answer asks; else empty and checked by range
    // A case sets either `waits` or this, not both: the two checks below each read the announced
    // waits from index 0.
    int backoffs;               // retries with a backoff of the service's own
  } cases[] = {
      {"429 then 200, after the API's retryDelay", "tries=429,200 retrydelay=1s", 2, 2, "", {1.0}, 0},
      {"503 with Retry-After: 1", "tries=503,200 retryafter=1", 2, 2, "", {1.0}, 0},
      {"503 twice, with backoff", "tries=503,503,200", 3, 2, "", {}, 2},
      {"502, 504 then a third failure: retries run out",
       "tries=502,504,500 retryafter=0",
       3,
       0,
       "data: {\"error\":{\"status\":500,",
       {0.0, 0.0},
       0},
      {"a retryDelay past the budget", "tries=429,200", 1, 0, "data: {\"error\":{\"status\":429,", {}, 0},
      {"400 is not tried again", "status=400", 1, 0, "data: {\"error\":{\"status\":400,", {}, 0},
      {"an error after the first text is not tried again",
       "errorevent",
       1,
       1,
       "data: {\"error\":{\"status\":503,",
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(c.name) + "\n#mock chunks=2 delay=0 " + c.directive;
    // The log grows over the whole test, so its length before the chat marks where this case's
    // records begin. Both lengths are of the text without colours, which keeps the offset true.
    const std::size_t records_before = Records().size();
    const HttpResponse r = Chat("tutor", text);
    EXPECT_TRUE(r.body.ends_with(kDone)) << r.body;
    EXPECT_EQ(Count(r.body, kContent), c.content_events) << r.body;
    if (*c.error != '\0') {
      EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body.find("data: {\"error\""), std::string::npos) << r.body;
    }
    // While a try waits the browser gets nothing but the stream's keep-alives.
    EXPECT_TRUE(r.body.starts_with(c.content_events > 0 ? kContent : "data: {\"error\"")) << r.body;
    EXPECT_EQ(RequestsFor(text).size(), static_cast<std::size_t>(c.requests));

    const std::string records = Records().substr(records_before);
    const std::vector<double> waits = AnnouncedWaits(records, std::string(kServiceModel));
    ASSERT_EQ(waits.size(), c.waits.size() + c.backoffs) << records;
    for (std::size_t i = 0; i < c.waits.size(); ++i) EXPECT_DOUBLE_EQ(waits[i], c.waits[i]) << records;
    // The backoff doubles from half a second, jitter up to twice that.
    for (int i = 0; i < c.backoffs; ++i) {
      // For the case with two backoffs this allows 0.5 to 1 second for the first wait and 1 to 2
      // seconds for the second.
      EXPECT_GE(waits[i], 0.5 * (1 << i)) << records;
      EXPECT_LE(waits[i], 1.0 * (1 << i)) << records;
    }
    const std::size_t retries = c.waits.size() + c.backoffs;
    // This counts warnings of any wording about a model, so one that is not a retry would show up
    // too. In the budget case the count must be 0: giving up is not logged in this form.
    EXPECT_EQ(Count(records, "WRN - [server/ai] Model "), static_cast<int>(retries)) << records;
    // No model other than the service's answered: no "model" in the line.
    ASSERT_TRUE(WaitForAuditOf("tutor", text));
    EXPECT_FALSE(LastAudit("tutor").contains("model"));
  }
  EXPECT_NE(Records().find("WRN - [server/ai] Model \"gemini-flash-latest\" answered status 503; trying it again in "
                           "1.00s (retry 1 of 2)"),
            std::string::npos)
      << Records();
  // The case gives no retrydelay of its own, and the wait the answer asks for, 27 seconds, is
  // above the budget of 10. The service then does not wait at all but passes the 429 on after one
  // request.
  EXPECT_NE(Records().find("Model \"gemini-flash-latest\" answered status 429; not trying it again: waiting 27.00s "
                           "would pass the retry budget of 10s"),
            std::string::npos);
  // One retry comes from the Retry-After case and two from the backoff case. The 503 that arrives
  // as an error event after the first text is not retried and adds nothing.
  EXPECT_EQ(Figure(R"(brinmoor_model_retries_total{agent="tutor",model="gemini-flash-latest",status="503"})"), 3);
  EXPECT_EQ(Figure(R"(brinmoor_model_retries_total{agent="tutor",model="gemini-flash-latest",status="429"})"), 1);
  EXPECT_EQ(Figure(R"(brinmoor_model_retries_total{agent="tutor",model="gemini-flash-latest",status="502"})"), 1);
  EXPECT_EQ(Figure(R"(brinmoor_model_retries_total{agent="tutor",model="gemini-flash-latest",status="504"})"), 1);
  // Each try the model answered counts, failed or not: 2 + 2 + 3 + 3 + 1 + 1 + 1 = 13 over the
  // seven cases.
  EXPECT_EQ(Figure(R"(brinmoor_model_first_byte_seconds_count{agent="tutor",model="gemini-flash-latest"})"), 13);
}

// The fallbacks are asked in the order of the list. A 404 moves on without a retry, a 503 only
// after both retries are used up, and a 400 ends the exchange at the first model.
TEST_F(AgentModels, TheFallbackModelAnswersWhenTheAgentsModelCannot) {
  WriteAgentFile("fb", R"({"id":"fb","model":"primary","fallbackModels":["backup","last-resort"]})");
  StartWith();
  const struct {
    const char* name;
    const char* directive;
    std::vector<std::string> models;  // asked, in order
    // This is the last model asked, even when it failed too: "last-resort" after three 404s, and
    // "primary" after the 400.
    const char* answered;             // the audit line's "model"
    std::vector<std::string> records;
  } cases[] = {
      {"404: at once to the fallback",
       "tries=404,200",
       {"primary", "backup"},
       "backup",
       {"WRN - [server/ai] Model \"primary\" answered status 404; falling back to model \"backup\" at once"}},
      {"503 until the retries run out",
       "tries=503,503,503,200 retryafter=0",
       {"primary", "primary", "primary", "backup"},
       "backup",
       {"WRN - [server/ai] Model \"primary\" answered status 503; trying it again in 0.00s (retry 1 of 2)",
        "WRN - [server/ai] Model \"primary\" answered status 503; trying it again in 0.00s (retry 2 of 2)",
        "WRN - [server/ai] Model \"primary\" answered status 503; falling back to model \"backup\" at once"}},
      {"every model fails",
       "status=404",
       {"primary", "backup", "last-resort"},
       "last-resort",
       {"falling back to model \"backup\" at once", "falling back to model \"last-resort\" at once",
        "ERR - [server/ai] Failed to get response: model API answered status 404 for the model \"last-resort\" "
        "(it does not exist or was retired; the agent's agent.json chooses another)"}},
      {"400: no fallback", "status=400", {"primary"}, "primary", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(c.name) + "\n#mock chunks=2 delay=0 " + c.directive;
    const std::size_t records_before = Records().size();
    const HttpResponse r = Chat("fb", text);
    EXPECT_TRUE(r.body.ends_with(kDone)) << r.body;
    std::vector<std::string> asked;
    for (const json::value& request : RequestsFor(text)) asked.push_back(ModelOf(request));
    EXPECT_EQ(asked, c.models);
    ASSERT_TRUE(WaitForAuditOf("fb", text));
    EXPECT_EQ(LastAudit("fb").at("model").as_string(), c.answered);
    const std::string records = Records().substr(records_before);
    for (const std::string& record : c.records) EXPECT_NE(records.find(record), std::string::npos) << records;
    // Each expected record is a warning, except the error that closes the case where every model
    // fails; hence the one taken off there, 3 - 1 = 2. The count shows that no further warning was
    // logged.
    EXPECT_EQ(Count(records, "WRN - [server/ai] Model "),
              static_cast<int>(c.records.size()) - (std::string(c.name) == "every model fails" ? 1 : 0))
        << records;
  }
  // The first case and the one where every model fails each leave "primary" on a 404. Of the three
  // 503s in the second case two count as retries and the third as the fallback.
  EXPECT_EQ(Figure(R"(brinmoor_model_fallbacks_total{agent="fb",model="primary",status="404"})"), 2);
  EXPECT_EQ(Figure(R"(brinmoor_model_fallbacks_total{agent="fb",model="primary",status="503"})"), 1);
  EXPECT_EQ(Figure(R"(brinmoor_model_fallbacks_total{agent="fb",model="backup",status="404"})"), 1);
  EXPECT_EQ(Figure(R"(brinmoor_model_retries_total{agent="fb",model="primary",status="503"})"), 2);
}

TEST_F(AgentModels, AConnectionThatFailsBeforeAnyAnswerIsTriedAgain) {
  WriteAgentFile("tutor", R"({"id":"tutor"})");
  StartWith();
  // The service's first request, on a connection of its own: none is pooled yet.
  const std::string text = "reach\n#mock chunks=2 delay=0 tries=drop,200";
  const HttpResponse r = Chat("tutor", text);
  EXPECT_EQ(Count(r.body, kContent), 2) << r.body;
  EXPECT_EQ(RequestsFor(text).size(), 2u);
  // The text stops at the bracket, so the test does not depend on how the connection's failure is
  // worded.
  EXPECT_NE(Records().find("WRN - [server/ai] Model \"gemini-flash-latest\" failed before answering ("),
            std::string::npos)
      << Records();
  // No status was received, so the retry is counted under status "0".
  EXPECT_EQ(Figure(R"(brinmoor_model_retries_total{agent="tutor",model="gemini-flash-latest",status="0"})"), 1);
}

TEST_F(AgentModels, AGracefulStopEndsTheWaitAtOnce) {
  WriteAgentFile("tutor", R"({"id":"tutor"})");
  // Neither the budget nor the grace time ends the wait.
  StartWith({{"BRINMOOR_MODEL_RETRY_BUDGET_SECONDS", "3600"}, {"BRINMOOR_SHUTDOWN_GRACE_SECONDS", "3600"}});
  // The test has to act while the reply is still pending, which the blocking Chat does not allow,
  // so the request is written by hand on a raw connection.
  RawClient browser(port());
  // The 3000 seconds asked for fit into the budget of 3600, so the wait is begun and not refused.
  // They are also far longer than the test's own limits, so only the stop can end the wait in
  // time.
  const std::string text = "wait\n#mock chunks=2 delay=0 tries=503,200 retryafter=3000";
  const std::string body = ChatBody(text);
  ASSERT_TRUE(
      browser.Send("POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body));
  // The signal may be sent only once the wait is announced; earlier it could meet the exchange
  // before its first try had failed.
  ASSERT_TRUE(WaitForLog("trying it again in 3000.00s (retry 1 of 2)")) << Log();
  process().Signal(SIGTERM);
  ASSERT_TRUE(browser.ReadFor(kDone)) << browser.received();
  // The browser is given the failure of the try already made, followed by the usual closing mark,
  // instead of a connection cut short.
  EXPECT_NE(browser.received().find("data: {\"error\":{\"status\":503,"), std::string::npos) << browser.received();
  EXPECT_EQ(process().Wait(60s), 0);
  EXPECT_EQ(RequestsFor(text).size(), 1u);
  // No waiting is needed here: the process has exited, so the audit line is either written by now
  // or never will be.
  ASSERT_EQ(AuditLines().size(), 1u);
  EXPECT_EQ(LastAudit("tutor").at("modelMsg").as_string(), "<no response>");
}

TEST_F(AgentModels, ABrowserThatLeavesEndsTheWaitWithCancelOnDisconnect) {
  WriteAgentFile("tutor", R"({"id":"tutor"})");
  // As in the test above, the budget lies over the 3000 seconds asked for, so that the wait is
  // entered. What ends it here is the setting that cancels an exchange when its browser goes.
  StartWith({{"BRINMOOR_MODEL_RETRY_BUDGET_SECONDS", "3600"}, {"BRINMOOR_CANCEL_ON_DISCONNECT", "1"}});
  const std::string text = "leave\n#mock chunks=2 delay=0 tries=503,200 retryafter=3000";
  {
    RawClient browser(port());
    const std::string body = ChatBody(text);
    ASSERT_TRUE(
        browser.Send("POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(WaitForLog("trying it again in 3000.00s (retry 1 of 2)")) << Log();
    // Closed only after the wait is announced, so that the browser leaves during the wait and not
    // before the first try. The service keeps running, so the checks below have to poll for what
    // follows.
    browser.Close();
  }
  ASSERT_TRUE(WaitForAuditLines(1)) << Log();
  EXPECT_EQ(RequestsFor(text).size(), 1u);
  EXPECT_TRUE(WaitUntil(
      [&] { return Figure(R"(brinmoor_agent_exchanges_total{agent="tutor",outcome="browser_gone"})") == 1; }, 30s))
      << Scrape();
}

// Successful and failed chats of two agents are mixed to show that the figures are kept apart by
// agent. For "tutor" the prompts give 12 + 12 = 24, the replies 9 + 6 = 15 and the thinking 0 + 10
// = 10; the refused chat adds no tokens.
TEST_F(AgentModels, MetricsCountEachAgentsExchangesAndTokens) {
  WriteAgentFile("tutor", R"({"id":"tutor"})");
  WriteAgentFile("poet", R"({"id":"poet","temperature":1.2})");
  StartWith();
  // The stand-in's usage: prompt 12; the candidates 3 a chunk and thinking
  // N a chunk, as running totals: the last chunk's figures count.
  EXPECT_TRUE(Chat("tutor", "a\n#mock chunks=3 delay=0").body.ends_with(kDone));              // 12, 9, 0
  EXPECT_TRUE(Chat("tutor", "b\n#mock chunks=2 delay=0 thoughts=5").body.ends_with(kDone));   // 12, 6, 10
  EXPECT_TRUE(Chat("tutor", "c\n#mock status=400").body.ends_with(kDone));                    // no usage
  const HttpResponse poet = Chat("poet", "d\n#mock chunks=4 delay=0 thoughts=2 usage=last");  // 12, 12, 8
  EXPECT_TRUE(poet.body.ends_with(kDone));
  // The browser's usage event is as before: the four counts, no thinking.
  EXPECT_NE(poet.body.find("data: {\"PromptTokenCount\":12,\"CachedContentTokenCount\":0,\"CandidatesTokenCount\":12,"
                           "\"TotalTokenCount\":32}\n\n"),
            std::string::npos)
      << poet.body;
  // Left without its first letter, the word is found whether the key is written with a capital or
  // not. The thinking tokens still show in the total: 12 + 12 + 8 = 32.
  EXPECT_EQ(poet.body.find("houghts"), std::string::npos);

  // The refused chat of "tutor" separates the two timings: it got an answer from the model, so the
  // first byte counts 3, but sent no content, so the first event counts 2. The service-wide figure
  // adds up both agents, 2 + 1 = 3.
  const std::vector<std::pair<std::string, double>> want = {
      {R"(brinmoor_agent_exchanges_total{agent="tutor",outcome="complete"})", 2},
      {R"(brinmoor_agent_exchanges_total{agent="tutor",outcome="model_error",status="400"})", 1},
      {R"(brinmoor_agent_exchanges_total{agent="poet",outcome="complete"})", 1},
      {R"(brinmoor_agent_prompt_tokens_total{agent="tutor"})", 24},
      {R"(brinmoor_agent_reply_tokens_total{agent="tutor"})", 15},
      {R"(brinmoor_agent_thinking_tokens_total{agent="tutor"})", 10},
      {R"(brinmoor_agent_prompt_tokens_total{agent="poet"})", 12},
      {R"(brinmoor_agent_reply_tokens_total{agent="poet"})", 12},
      {R"(brinmoor_agent_thinking_tokens_total{agent="poet"})", 8},
      {R"(brinmoor_agent_first_event_seconds_count{agent="tutor"})", 2},
      {R"(brinmoor_agent_first_event_seconds_count{agent="poet"})", 1},
      {R"(brinmoor_model_first_byte_seconds_count{agent="tutor",model="gemini-flash-latest"})", 3},
      {R"(brinmoor_model_first_byte_seconds_count{agent="poet",model="gemini-flash-latest"})", 1},
      // The service-wide series stay as they were.
      {R"(brinmoor_exchanges_total{outcome="complete"})", 3},
  };
  // An exchange is counted once its end is written, which its client may see first.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& [series, value] : want) {
          // Each figure is read with a scrape of its own, which is sound because no chat is
          // running any more and the counts can only settle. They are small whole numbers, so
          // comparing doubles exactly holds.
          if (Figure(series) != value) return false;
        }
        return true;
      },
      30s))
      << Scrape();
  for (const auto& [series, value] : want) EXPECT_EQ(Figure(series), value) << series << "\n" << Scrape();
}

}  // namespace
