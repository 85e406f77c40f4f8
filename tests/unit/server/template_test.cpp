/*
 * Checks the template parser and the two renderers, first with short texts written in the tests
 * and then with the compiled-in pages. Each template is parsed for one kind of data, a single
 * agent or the agent table, and goes to the renderer of that kind, RenderAgent or RenderHome.
 * Rendering returns a plain string with no error to look at, so mistakes in a template have to
 * come out of parsing, where the messages are compared.
 */
#include "server/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmoor::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

agent::AgentConf Conf(const std::string& id, const std::string& name = "name") {
  agent::AgentConf conf;
  conf.AgentID = id;
  conf.AgentName = name;
  conf.AgentDescription = "desc of " + id;
  conf.FooterHTML = "footer of " + id;
  conf.PrimaryColor = "#111111";
  conf.SecondaryColor = "#222222";
  conf.AccentColor = "#333333";
  return conf;
}

Template MustParse(std::string_view text, TemplateData data) {
  Result<Template> t = ParseTemplateText("t", text, data);
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? std::move(t).value() : Template{};
}

TEST(ParseTemplateText, RejectsMalformedActions) {
  struct Case {
    std::string_view text;
    TemplateData data;
    std::string_view error;
  };
  const Case cases[] = {
      {"a {{.AgentID", TemplateData::kAgent, "template: t:1: unclosed action"},
      {"x\ny\n{{.Nope}}", TemplateData::kAgent, "template: t:3: unknown action \".Nope\""},
      {"{{AgentID}}", TemplateData::kAgent, "template: t:1: unknown action \"AgentID\""},
      {"{{range}}{{end}}", TemplateData::kAgentTable, "template: t:1: unknown action \"range\""},
      {"a\n{{end}}", TemplateData::kAgentTable, "template: t:2: unexpected {{end}}"},
      {"\n{{range .}}x", TemplateData::kAgentTable, "template: t:2: {{range .}} without {{end}}"},
      {"{{range .}}{{range .}}{{end}}{{end}}", TemplateData::kAgentTable, "template: t:1: range inside range"},
      {"{{.AgentID}}{{range .}}{{end}}", TemplateData::kAgentTable,
       "template: t:1: field .AgentID outside {{range .}}"},
      {"{{range .}}{{end}}", TemplateData::kAgent, "template: t:1: range over a single agent"},
  };
  for (const Case& c : cases) {
    Result<Template> t = ParseTemplateText("t", c.text, c.data);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().message(), c.error) << c.text;
  }
}

TEST(ParseTemplate, FindsOnlyTheCompiledInPages) {
  Result<Template> home = ParseTemplate("home");
  ASSERT_TRUE(home.ok()) << home.error().message();
  EXPECT_EQ(home->name(), "home");
  EXPECT_EQ(home->data(), TemplateData::kAgentTable);

  Result<Template> page = ParseTemplate("agent");
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->name(), "agent");
  EXPECT_EQ(page->data(), TemplateData::kAgent);

  // The name is matched whole: home.html is refused just as the unknown and the empty name are.
  for (std::string_view name : {"nope", "home.html", ""}) {
    Result<Template> t = ParseTemplate(name);
    ASSERT_FALSE(t.ok()) << name;
    EXPECT_THAT(t.error().message(), HasSubstr("no template named"));
  }
}

TEST(RenderAgent, InsertsEveryFieldAsItStands) {
  const Template t = MustParse(
      "[{{.AgentID}}|{{ .AgentName }}|{{.AgentDescription}}|{{.FooterHTML}}|"
      "{{.PrimaryColor}}|{{.SecondaryColor}}|{{.AccentColor}}] }} {",
      TemplateData::kAgent);
  agent::AgentConf conf;
  conf.AgentID = "tutor";
  conf.AgentName = "<b>\"Tom\" & 'Jerry'</b>";
  conf.AgentDescription = "{{.AgentID}}";       // never expanded again
  conf.FooterHTML = "<a href=\"/x?a=1&b=2\">";  // markup kept whole
  conf.PrimaryColor = "";
  conf.SecondaryColor = "rgb(1, 2, 3); }</style><script>";
  // Together with the ] }} that follows in the template, this value looks like an action in the
  // output. It must come out untouched, because values are not parsed.
  conf.AccentColor = "{{";
  EXPECT_EQ(RenderAgent(t, conf),
            "[tutor|<b>\"Tom\" & 'Jerry'</b>|{{.AgentID}}|<a href=\"/x?a=1&b=2\">|"
            "|rgb(1, 2, 3); }</style><script>|{{] }} {");
}

TEST(RenderHome, VisitsAgentsInByteOrderOfId) {
  const Template t = MustParse("<{{range .}}{{.AgentID}}={{.AgentName}};{{end}}>", TemplateData::kAgentTable);
  agent::AgentTable agents;
  // The bytes rank - (2D), 1 (31), _ (5F), then the small letters, so a-1 comes before a1 and a1
  // before a_1. An id also comes before the longer ids that begin with it: tutor, then tutor-2,
  // then tutor_.
  for (const char* id : {"tutor-2", "tutor", "b", "a_1", "a1", "a-1", "tutor_"}) {
    agents.emplace(id, Conf(id, std::string("n-") + id));
  }
  EXPECT_EQ(RenderHome(t, agents),
            "<a-1=n-a-1;a1=n-a1;a_1=n-a_1;b=n-b;tutor=n-tutor;tutor-2=n-tutor-2;tutor_=n-tutor_;>");
}

TEST(RenderHome, EmptyTableWritesNoBlock) {
  // Each of the two loops goes over the whole table, while the text between them is written once.
  // The single agent x1 below gives head, Ax1, mid, B, tail.
  const Template t =
      MustParse("head{{range .}}A{{.AgentID}}{{end}}mid{{range .}}B{{end}}tail", TemplateData::kAgentTable);
  EXPECT_EQ(RenderHome(t, agent::AgentTable{}), "headmidtail");

  agent::AgentTable one;
  one.emplace("x1", Conf("x1"));
  EXPECT_EQ(RenderHome(t, one), "headAx1midBtail");
}

// The compiled-in pages: every action resolves, and each field lands in place.
TEST(CompiledInPages, RenderWithTheAgentFields) {
  Result<Template> page = ParseTemplate("agent");
  ASSERT_TRUE(page.ok()) << page.error().message();
  agent::AgentConf conf = Conf("study-buddy", "学习<i>伙伴</i>");
  conf.FooterHTML = "<a href=\"https://example.org\">站点</a>";
  conf.PrimaryColor = "#123456";
  const std::string html = RenderAgent(*page, conf);
  EXPECT_THAT(html, Not(HasSubstr("{{")));
  EXPECT_THAT(html, HasSubstr("<title>学习<i>伙伴</i></title>"));
  EXPECT_THAT(html, HasSubstr("--color-primary: #123456;"));
  EXPECT_THAT(html, HasSubstr("\"messages.study-buddy\""));
  EXPECT_THAT(html, HasSubstr("<div class=\"copy\"><a href=\"https://example.org\">站点</a><br>"));

  Result<Template> home = ParseTemplate("home");
  ASSERT_TRUE(home.ok()) << home.error().message();
  agent::AgentTable agents;
  agents.emplace("zeta", Conf("zeta"));
  agents.emplace("alpha", Conf("alpha"));
  const std::string list = RenderHome(*home, agents);
  EXPECT_THAT(list, Not(HasSubstr("{{")));
  const auto style_alpha = list.find(".chat-btn__alpha {");
  const auto style_zeta = list.find(".chat-btn__zeta {");
  const auto card_alpha = list.find("<a href=\"/alpha\" class=\"chat-btn__alpha\">");
  const auto card_zeta = list.find("<a href=\"/zeta\" class=\"chat-btn__zeta\">");
  // This check covers all four searches. A search that finds nothing returns npos, the largest
  // value of its type, so once the last card is found, the comparisons below can hold only if the
  // other three were found as well.
  ASSERT_NE(card_zeta, std::string::npos);
  EXPECT_LT(style_alpha, style_zeta);
  EXPECT_LT(style_zeta, card_alpha);
  EXPECT_LT(card_alpha, card_zeta);
}

}  // namespace
}  // namespace brinmoor::server
