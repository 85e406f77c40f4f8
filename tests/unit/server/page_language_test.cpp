// The pages in each language: Chinese pages are the saved pages byte for byte
// (tests/unit/server/pages/), English ones hold no Chinese text, and the
// Markdown renderer is loaded only for an agent that asks for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "server/page_text.h"
#include "server/template.h"

namespace brinmoor::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps the line ends as they were saved. A missing file fails the test by its name
// but does not stop it; the function then returns an empty string.
std::string SavedPage(const std::string& name) {
  std::ifstream in(std::string(SOURCE_DIR) + "/tests/unit/server/pages/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

agent::AgentConf Conf(std::string id, std::string name, std::string desc, std::string primary, std::string secondary) {
  agent::AgentConf conf;
  conf.AgentID = std::move(id);
  conf.AgentName = std::move(name);
  conf.AgentDescription = std::move(desc);
  conf.PrimaryColor = std::move(primary);
  conf.SecondaryColor = std::move(secondary);
  return conf;
}

// The agent of the saved chat page.
agent::AgentConf Tutor() {
  agent::AgentConf conf = Conf("tutor", "林老师", "耐心的家教老师 & <i>朋友</i>", "#3f7d4e", "#8cc79a");
  conf.FooterHTML = "示例 Agent · <a href=\"/\">换一位</a>";
  conf.AccentColor = "#f2a83b";
  return conf;
}

Template Parsed(std::string_view name) {
  Result<Template> t = ParseTemplate(name);
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? std::move(t).value() : Template{};
}

// Any code point of the CJK blocks or of full-width punctuation.
bool HoldsChinese(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // In UTF-8 the lead bytes E3 to EF start three-byte sequences, for code points from U+3000 up.
    // The size test keeps the two reads below inside the text, and other bytes are passed over one
    // at a time.
    if (lead < 0xE3 || lead > 0xEF || i + 2 >= text.size()) continue;
    // Four bits come from the lead and six from each of the next two bytes: E6 9E 97 gives 0x6000
    // | 0x780 | 0x17 = 0x6797, which is 林.
    const unsigned cp = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if ((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF)) return true;
  }
  return false;
}

TEST(PageLanguage, ChinesePagesAreTheSavedPages) {
  const Template page = Parsed("agent");
  EXPECT_EQ(RenderAgent(page, Tutor(), "zh"), SavedPage("agent-zh.html"));
  EXPECT_EQ(RenderAgent(page, Tutor()), SavedPage("agent-zh.html")) << "Chinese is the default";

  agent::AgentTable agents;
  agents.emplace("tutor", Tutor());
  agents.emplace("a-poet", Conf("a-poet", "月下诗人", "用诗句回答", "#444e8d", "#9f9ff5"));
  EXPECT_EQ(RenderHome(Parsed("home"), agents, "zh"), SavedPage("home-zh.html"));
}

TEST(PageLanguage, EnglishPagesHoldNoChinese) {
  // The agent's own texts must be English here too: they go into the page as they stand, and one
  // Chinese character in them would fail the check.
  agent::AgentConf coach = Conf("coach", "Coach", "A patient coach", "#3f7d4e", "#8cc79a");
  coach.FooterHTML = "Example agent";
  const std::string chat = RenderAgent(Parsed("agent"), coach, "en");
  EXPECT_FALSE(HoldsChinese(chat));
  EXPECT_THAT(chat, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(chat, HasSubstr(">Send (S)<"));
  EXPECT_THAT(chat, Not(HasSubstr("{{")));

  agent::AgentTable agents;
  agents.emplace("coach", coach);
  const std::string home = RenderHome(Parsed("home"), agents, "en");
  EXPECT_FALSE(HoldsChinese(home));
  EXPECT_THAT(home, HasSubstr("alt=\"Coach avatar\""));
  EXPECT_THAT(home, HasSubstr("<title>Choose an AI agent to start chatting</title>"));
}

TEST(PageLanguage, EveryTextFitsMarkupAndScriptStrings) {
  for (std::string_view language : kPageLanguages) {
    const PageTexts texts = PageTextsFor(language);
    // A mismatch has to stop the test, since the loop indexes the names with positions counted
    // over the texts.
    ASSERT_EQ(texts.size(), PageTextNames().size()) << language;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_FALSE(texts[i].empty()) << language << " " << PageTextNames()[i];
      // A text may land in an attribute or in a script string, where a quote or a line feed would
      // end the string, a backslash would start an escape and < could open a tag.
      EXPECT_EQ(texts[i].find_first_of("\"\\<\n"), std::string_view::npos) << language << " " << PageTextNames()[i];
    }
  }
  // Both mistakes must show at parsing, before anything is rendered: a text name that does not
  // exist, and an agent-page action inside a loop over the table.
  EXPECT_FALSE(ParseTemplateText("t", "{{t.nothing}}", TemplateData::kAgent).ok());
  EXPECT_FALSE(ParseTemplateText("t", "{{range .}}{{.MarkdownScripts}}{{end}}", TemplateData::kAgentTable).ok());
}

TEST(PageLanguage, MarkdownRendererOnlyWhenTheAgentAsksForIt) {
  const Template page = Parsed("agent");
  agent::AgentConf conf = Tutor();
  EXPECT_THAT(RenderAgent(page, conf), Not(HasSubstr("<script src=")));
  // The same parsed page is rendered again, so the scripts depend on the agent's flag at rendering
  // and not on parsing.
  conf.Markdown = true;
  const std::string html = RenderAgent(page, conf);
  EXPECT_THAT(html, HasSubstr("<script src=\"/assets/markdown-it.min.js\"></script>"));
  EXPECT_THAT(html, HasSubstr("<script src=\"/assets/purify.min.js\"></script>"));
}

}  // namespace
}  // namespace brinmoor::server
