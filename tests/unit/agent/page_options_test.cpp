// The chat page's options in "agent.json": "markdown" (a boolean) and
// "language" (zh or en), read with the file's decoding rules; a wrong value
// stops the start as other faults of a definition do.
#include <gtest/gtest.h>

#include <string>

#include "agent/agent.h"
#include "support/temp_dir.h"

namespace brinmoor::agent {
namespace {

using test_support::TempDir;

// Writes one definition per case into a fresh directory and checks how "markdown" and "language"
// come out of it. Load takes the direct way through LoadAgentFromFile and serves the accepted
// definitions; the wrong ones go through LoadAllAgentsFromDir, so their errors carry the file's
// path in front. The caller keeps the TempDir, because the definition is written below it.
Result<AgentConf> Load(TempDir& t, const std::string& definition) {
  t.Write("tutor/agent.json", definition);
  return LoadAgentFromFile(t / "tutor/agent.json");
}

TEST(PageOptions, ReadWithTheDecodingRules) {
  struct Case {
    std::string definition;
    bool markdown;
    std::string language;
  };
  // Absent and null both leave the defaults, false and an empty language. With "markdown" given
  // twice the later false wins.
  const Case cases[] = {
      {R"({"id":"tutor"})", false, ""},
      {R"({"id":"tutor","markdown":true,"language":"en"})", true, "en"},
      {R"({"id":"tutor","markdown":false,"language":"zh"})", false, "zh"},
      {R"({"id":"tutor","markdown":null,"language":null})", false, ""},
      {R"({"id":"tutor","MarkDown":true,"LANGUAGE":"en"})", true, "en"},
      {R"({"id":"tutor","markdown":true,"markdown":false})", false, ""},
  };
  for (const Case& c : cases) {
    TempDir t;
    const Result<AgentConf> conf = Load(t, c.definition);
    ASSERT_TRUE(conf.ok()) << c.definition << ": " << conf.error().message();
    EXPECT_EQ(conf->Markdown, c.markdown) << c.definition;
    EXPECT_EQ(conf->Language, c.language) << c.definition;
  }
}

TEST(PageOptions, WrongValuesStopTheStart) {
  struct Case {
    std::string definition;
    std::string error;
  };
  // Keys match in any case but values do not, so "ZH" is refused. An empty text is refused as
  // well, although an unset language is stored as one: to leave it unset, omit the key or write
  // null.
  const Case cases[] = {
      {R"({"id":"tutor","markdown":"yes"})", "json: cannot unmarshal string into field \"markdown\" of type bool"},
      {R"({"id":"tutor","markdown":1})", "json: cannot unmarshal number into field \"markdown\" of type bool"},
      {R"({"id":"tutor","language":true})", "json: cannot unmarshal bool into field \"language\" of type string"},
      {R"({"id":"tutor","language":"fr"})", "invalid page language: 'fr' (require 'zh' or 'en')"},
      {R"({"id":"tutor","language":"ZH"})", "invalid page language: 'ZH' (require 'zh' or 'en')"},
      {R"({"id":"tutor","language":""})", "invalid page language: '' (require 'zh' or 'en')"},
  };
  for (const Case& c : cases) {
    TempDir t;
    t.Write("agents/tutor/agent.json", c.definition);
    const Result<AgentTable> table = LoadAllAgentsFromDir(t / "agents");
    ASSERT_FALSE(table.ok()) << c.definition;
    EXPECT_EQ(table.error().message(),
              "failed to load agent from file '" + (t / "agents/tutor/agent.json") + "': " + c.error)
        << c.definition;
  }
}

}  // namespace
}  // namespace brinmoor::agent
