// An agent's own model settings in agent.json: each key read as the API
// names it, keys matched as the file's other keys are, and every value of
// the wrong type or out of the API's range refused with the agent, the key
// and what it allows.
#include "agent/model_conf.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/agent.h"
#include "support/temp_dir.h"

namespace brinmoor::agent {
namespace {

using test_support::TempDir;

// Feeds JSON text to DecodeModelConf and checks the ModelConf it fills or the error it returns.
// Decoded serves input that must be accepted: it puts the members after an "id" in one object, so
// a non-empty argument has to begin with a comma, and a refusal is recorded without ending the
// test. Refusals call DecodeModelConf directly and look for the expected words in the message. The
// last test goes through LoadAllAgentsFromDir, where the same error gains the file's path.
ModelConf Decoded(const std::string& members) {
  ModelConf conf;
  const Error err = DecodeModelConf("{\"id\":\"tutor\"" + members + "}", "tutor", conf);
  EXPECT_FALSE(err) << err.message();
  return conf;
}

TEST(DecodeModelConf, EachKeyAsTheApiNamesIt) {
  // Two adjacent raw literals joined into one string. The \n in them reaches the decoder as a JSON
  // escape, which turns it into a line feed; the expected value below is an ordinary literal with
  // real line feeds.
  const ModelConf conf = Decoded(
      R"(,"model":"gemini-2.5-pro","temperature":1.5,"topP":0.95,"topK":40,"maxOutputTokens":2048,)"
      R"("stopSequences":["END","\n\n"],"thinkingBudget":1024,"fallbackModels":["gemini-flash-latest","tunedModels/x"])");
  EXPECT_EQ(conf.Model, "gemini-2.5-pro");
  EXPECT_EQ(conf.Temperature, 1.5);
  EXPECT_EQ(conf.TopP, 0.95);
  EXPECT_EQ(conf.TopK, 40);
  EXPECT_EQ(conf.MaxOutputTokens, 2048);
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma in the list would otherwise split the macro's arguments.
  EXPECT_EQ(conf.StopSequences, (std::vector<std::string>{"END", "\n\n"}));
  EXPECT_EQ(conf.ThinkingBudget, 1024);
  EXPECT_EQ(conf.FallbackModels, (std::vector<std::string>{"gemini-flash-latest", "tunedModels/x"}));
}

TEST(DecodeModelConf, AbsentNullAndUnknownKeysLeaveEverythingUnset) {
  EXPECT_EQ(Decoded(""), ModelConf{});
  // A misspelt key such as "topk_typo" is ignored like any unknown one, so it gives no error and
  // the setting stays unset.
  EXPECT_EQ(Decoded(R"(,"model":null,"temperature":null,"stopSequences":null,"topk_typo":7,"extra":{"a":[1]})"),
            ModelConf{});
  ModelConf none;
  // A document that is just null is accepted too. The returned Error tests as true when there is a
  // fault, hence the EXPECT_FALSE.
  EXPECT_FALSE(DecodeModelConf("null", "tutor", none));
  EXPECT_EQ(none, ModelConf{});
}

TEST(DecodeModelConf, KeysMatchWithoutRegardToCaseAndTheLaterWins) {
  // "TEMPERATURE" and "temperature" are the same key, so 0.2 is replaced by 0.4. A thinking budget
  // of 0 is a valid value, as its range starts at -1.
  const ModelConf conf = Decoded(R"(,"TEMPERATURE":0.2,"temperature":0.4,"TopK":3,"ThinkingBudget":0,"MODEL":"m-1")");
  EXPECT_EQ(conf.Temperature, 0.4);
  EXPECT_EQ(conf.TopK, 3);
  EXPECT_EQ(conf.ThinkingBudget, 0);
  EXPECT_EQ(conf.Model, "m-1");
}

TEST(DecodeModelConf, TheEdgesOfEachRangeAreAllowed) {
  const ModelConf low = Decoded(R"(,"temperature":0,"topP":0,"topK":1,"maxOutputTokens":1,"thinkingBudget":-1)");
  EXPECT_EQ(low.Temperature, 0.0);
  EXPECT_EQ(low.TopP, 0.0);
  EXPECT_EQ(low.TopK, 1);
  EXPECT_EQ(low.MaxOutputTokens, 1);
  EXPECT_EQ(low.ThinkingBudget, -1);
  // 2147483647 is the largest signed 32-bit number. The list of fallback models has no lower
  // bound, so an empty one is accepted.
  const ModelConf high = Decoded(
      R"(,"temperature":2,"topP":1,"topK":2147483647,"maxOutputTokens":2147483647,"stopSequences":["a","b","c","d","e"],)"
      R"("fallbackModels":[])");
  EXPECT_EQ(high.Temperature, 2.0);
  EXPECT_EQ(high.TopP, 1.0);
  EXPECT_EQ(high.TopK, 2147483647);
  EXPECT_EQ(high.StopSequences.size(), kMaxStopSequences);
}

TEST(DecodeModelConf, RefusesEachValueOutsideWhatTheKeyAllows) {
  // Numbers, texts and null are quoted by value; booleans, lists and objects are named by kind. In
  // a list the offending element is quoted, so ["a",3] ends in "not 3", while six stop sequences
  // are too many as a whole and end in "not a list". 40.0 is refused although it equals a whole
  // number, and is printed as 40. The key is named in the API's spelling even where the file wrote
  // "FallbackModels".
  const struct {
    const char* member;
    const char* error;
  } cases[] = {
      {R"("model":"")", R"(agent "tutor": key "model" must be a model name (letters, digits and "-._/"), not "")"},
      {R"("model":"gemini pro")", R"(key "model" must be a model name (letters, digits and "-._/"), not "gemini pro")"},
      {R"("model":"x?key=1")", R"(key "model" must be a model name)"},
      {R"("model":7)", R"(key "model" must be a model name (letters, digits and "-._/"), not 7)"},
      {R"("temperature":2.5)", R"(agent "tutor": key "temperature" must be a number from 0 to 2, not 2.5)"},
      {R"("temperature":-0.1)", R"(key "temperature" must be a number from 0 to 2, not -0.1)"},
      {R"("temperature":"0.5")", R"(key "temperature" must be a number from 0 to 2, not "0.5")"},
      {R"("temperature":true)", R"(key "temperature" must be a number from 0 to 2, not a boolean)"},
      {R"("topP":1.01)", R"(key "topP" must be a number from 0 to 1, not 1.01)"},
      {R"("topP":[0.5])", R"(key "topP" must be a number from 0 to 1, not a list)"},
      {R"("topK":0)", R"(key "topK" must be a whole number from 1 to 2147483647, not 0)"},
      {R"("topK":40.0)", R"(key "topK" must be a whole number from 1 to 2147483647, not 40)"},
      {R"("topK":2.5)", R"(key "topK" must be a whole number from 1 to 2147483647, not 2.5)"},
      {R"("topK":2147483648)", R"(key "topK" must be a whole number from 1 to 2147483647, not 2147483648)"},
      {R"("maxOutputTokens":-5)", R"(key "maxOutputTokens" must be a whole number from 1 to 2147483647, not -5)"},
      {R"("maxOutputTokens":{})",
       R"(key "maxOutputTokens" must be a whole number from 1 to 2147483647, not an object)"},
      {R"("thinkingBudget":-2)", R"(key "thinkingBudget" must be a whole number from -1 to 2147483647, not -2)"},
      {R"("stopSequences":"END")", R"(key "stopSequences" must be a list of at most 5 texts, none empty, not "END")"},
      {R"("stopSequences":["a","b","c","d","e","f"])",
       R"(key "stopSequences" must be a list of at most 5 texts, none empty, not a list)"},
      {R"("stopSequences":["a",""])", R"(key "stopSequences" must be a list of at most 5 texts, none empty, not "")"},
      {R"("stopSequences":["a",3])", R"(key "stopSequences" must be a list of at most 5 texts, none empty, not 3)"},
      {R"("fallbackModels":"gemini-flash-latest")",
       R"(key "fallbackModels" must be a list of model names (letters, digits and "-._/"), not "gemini-flash-latest")"},
      {R"("fallbackModels":["ok",null])",
       R"(key "fallbackModels" must be a list of model names (letters, digits and "-._/"), not null)"},
      {R"("FallbackModels":["a b"])", R"(key "fallbackModels" must be a list of model names)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    ModelConf conf;
    // The first piece is made a std::string because two character pointers cannot be added.
    const Error err = DecodeModelConf(std::string("{\"id\":\"tutor\",") + c.member + "}", "tutor", conf);
    ASSERT_TRUE(err);
    // A search and not a comparison, so most cases can leave out the leading agent "tutor": and
    // some stop before the list of allowed characters.
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

TEST(LoadAllAgentsFromDir, AnAgentsModelSettingOutOfRangeStopsTheLoadNamingTheFile) {
  TempDir t;
  t.Write("agents/bare/agent.json", R"({"id":"bare"})");
  // 2 would do for temperature but lies above topP's limit of 1. The other agent is valid and does
  // not soften the fault: one bad setting stops the whole load.
  t.Write("agents/tutor/agent.json", R"({"id":"tutor","name":"T","topP":2})");
  const Result<AgentTable> got = LoadAllAgentsFromDir(t / "agents");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to load agent from file '" + t / "agents/tutor/agent.json" +
                                       "': agent \"tutor\": key \"topP\" must be a number from 0 to 1, not 2");

  // A string key of the wrong type is still the decoder's error, as before.
  t.Write("agents/tutor/agent.json", R"({"id":"tutor","name":5,"topP":2})");
  // Both "name" and "topP" are wrong in this definition, and the error is about "name": the type
  // of the string keys is reported ahead of the range of the model settings.
  const Result<AgentTable> typed = LoadAllAgentsFromDir(t / "agents");
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.error().message().find("json: cannot unmarshal number into field \"name\" of type string"),
            std::string::npos)
      << typed.error().message();

  t.Write("agents/tutor/agent.json",
          R"({"id":"tutor","model":"gemini-2.5-pro","fallbackModels":["gemini-flash-latest"]})");
  const Result<AgentTable> fine = LoadAllAgentsFromDir(t / "agents");
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  EXPECT_EQ(fine->at("tutor").Model.Model, "gemini-2.5-pro");
  // The settings belong to one agent; those of tutor do not reach its neighbour, whose definition
  // has none.
  EXPECT_EQ(fine->at("bare").Model, ModelConf{});
}

}  // namespace
}  // namespace brinmoor::agent
