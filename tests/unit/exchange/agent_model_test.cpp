// The request of an agent with its own settings: each field under the name
// the API gives it, nothing but today's bytes for an agent without them; the
// models tried in order; the backoff between tries within its range.
#include "exchange/agent_model.h"

#include <gtest/gtest.h>

#include "exchange/chat_turns.h"
#include "exchange/model_tries.h"

namespace brinmoor::exchange {
namespace {

using gemini::Content;
using gemini::Part;
using namespace std::chrono_literals;

// The generationConfig member of a request body.
std::string GenerationConfigOf(const std::string& body) {
  // Returns the member from its name to the end of the body, less one character for the brace that
  // closes the body itself. This works only while generationConfig is the last member; a member
  // added after it would end up in the result. If it is missing, the result is empty and the
  // comparisons fail.
  const std::size_t at = body.find("\"generationConfig\":");
  return at == std::string::npos ? std::string() : body.substr(at, body.size() - at - 1);
}

// The system text and the single turn are the same for every row, so a difference between two
// bodies comes from conf alone.
std::string Body(const agent::ModelConf& conf) {
  return gemini::BuildRequestBody(AgentModelSettings("Be brief.", conf), {Content{"user", {Part{"hi"}}}});
}

TEST(AgentModelSettings, AnAgentWithoutSettingsSendsTodaysBytes) {
  const std::vector<Content> turns = {Content{"user", {Part{"P"}}}, Content{"user", {Part{"hi"}}}};
  // An agent that names only its model or its fallbacks sends today's body too.
  agent::ModelConf models_only;
  models_only.Model = "gemini-2.5-pro";
  models_only.FallbackModels = {"gemini-flash-latest"};
  for (const agent::ModelConf& conf : {agent::ModelConf{}, models_only}) {
    const std::string body = gemini::BuildRequestBody(AgentModelSettings("Be brief.", conf), turns);
    // The agent path is compared with the plain NewModelSettings path over the same turns, so the
    // whole body has to match and not just its generationConfig.
    EXPECT_EQ(body, gemini::BuildRequestBody(NewModelSettings("Be brief."), turns));
    EXPECT_EQ(GenerationConfigOf(body), R"("generationConfig":{"candidateCount":1,"temperature":0.8})");
  }
}

TEST(AgentModelSettings, EachFieldIsSentAsTheApiNamesIt) {
  // Builds each row's conf from a fresh ModelConf, so a field set in one row cannot leak into
  // another. The parameter is auto because every lambda passed in has its own type.
  const auto with = [](auto set) {
    agent::ModelConf conf;
    set(conf);
    return conf;
  };
  // A field set to zero is sent as zero and differs from an unset one: Temperature 0 gives
  // "temperature":0, while leaving it unset gives 0.8. The same holds for a thinking budget of 0,
  // and -1 goes through unchanged. Unset fields other than the temperature are left out
  // altogether.
  const struct {
    const char* name;
    agent::ModelConf conf;
    std::string config;
  } cases[] = {
      {"temperature", with([](auto& c) { c.Temperature = 0.3; }), R"({"candidateCount":1,"temperature":0.3})"},
      {"temperature zero", with([](auto& c) { c.Temperature = 0; }), R"({"candidateCount":1,"temperature":0})"},
      {"temperature two", with([](auto& c) { c.Temperature = 2; }), R"({"candidateCount":1,"temperature":2})"},
      {"topP", with([](auto& c) { c.TopP = 0.95; }), R"({"candidateCount":1,"temperature":0.8,"topP":0.95})"},
      {"topK", with([](auto& c) { c.TopK = 40; }), R"({"candidateCount":1,"temperature":0.8,"topK":40})"},
      {"maxOutputTokens", with([](auto& c) { c.MaxOutputTokens = 256; }),
       R"({"candidateCount":1,"temperature":0.8,"maxOutputTokens":256})"},
      {"stopSequences", with([](auto& c) {
         c.StopSequences = {"END", "</s>", "\n"};
       }),
       R"({"candidateCount":1,"temperature":0.8,"stopSequences":["END","\u003c/s\u003e","\n"]})"},
      {"thinkingBudget", with([](auto& c) { c.ThinkingBudget = 0; }),
       R"({"candidateCount":1,"temperature":0.8,"thinkingConfig":{"thinkingBudget":0}})"},
      {"thinkingBudget dynamic", with([](auto& c) { c.ThinkingBudget = -1; }),
       R"({"candidateCount":1,"temperature":0.8,"thinkingConfig":{"thinkingBudget":-1}})"},
      {"all", with([](auto& c) {
         c.Temperature = 1.25;
         c.TopP = 0.5;
         c.TopK = 3;
         c.MaxOutputTokens = 1000;
         c.StopSequences = {"x"};
         c.ThinkingBudget = 512;
       }),
       R"({"candidateCount":1,"temperature":1.25,"topP":0.5,"topK":3,"maxOutputTokens":1000,)"
       R"("stopSequences":["x"],"thinkingConfig":{"thinkingBudget":512}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenerationConfigOf(Body(c.conf)), std::string("\"generationConfig\":") + c.config) << c.name;
  }
}

// Index 0 is the agent's own model or, when that is empty, the service's; index i from 1 upwards
// is fallback i - 1. The count is therefore one more than the number of fallbacks, and valid
// indexes stay below it.
TEST(ModelAt, TheAgentsModelOrTheServicesThenTheFallbacks) {
  agent::ModelConf conf;
  EXPECT_EQ(ModelCount(conf), 1u);
  EXPECT_EQ(ModelAt(conf, "gemini-flash-latest", 0), "gemini-flash-latest");
  conf.FallbackModels = {"b", "c"};
  EXPECT_EQ(ModelCount(conf), 3u);
  EXPECT_EQ(ModelAt(conf, "gemini-flash-latest", 0), "gemini-flash-latest");
  conf.Model = "a";
  EXPECT_EQ(ModelAt(conf, "gemini-flash-latest", 0), "a");
  EXPECT_EQ(ModelAt(conf, "gemini-flash-latest", 1), "b");
  EXPECT_EQ(ModelAt(conf, "gemini-flash-latest", 2), "c");
}

// The wait is 500 ms doubled once per retry and then multiplied by one plus the jitter. Retry 2
// with jitter 0.25 gives 500 * 4 = 2000 ms, times 1.25 = 2500 ms. A jitter of 7.0 is cut to 1, so
// retry 0 waits at most 1000 ms.
TEST(Backoff, DoublesFromHalfASecondAndJitterStretchesItUpToTwice) {
  const struct {
    int retry;
    double jitter;
    Clock::duration wait;
  } cases[] = {
      {0, 0.0, 500ms},  {0, 0.5, 750ms},   {0, 1.0, 1000ms}, {1, 0.0, 1000ms},
      {1, 1.0, 2000ms}, {2, 0.25, 2500ms}, {3, 0.0, 4000ms}, {0, 7.0, 1000ms},  // a jitter past 1 is 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Backoff(c.retry, c.jitter), c.wait) << c.retry << " " << c.jitter;
  }
}

}  // namespace
}  // namespace brinmoor::exchange
