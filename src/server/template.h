// The page templates: the home page and the agent chat page, HTML documents
// compiled into the program ("home.html", "agent.html"). A template is plain
// text with actions in double braces:
//   {{.AgentID}} and the other AgentConf fields: the field's text, inserted as
//     it stands, with no escaping of any kind;
//   {{range .}} ... {{end}}: the enclosed text once per agent of the table, in
//     ascending byte order of AgentID (home page only);
//   {{t.send}} and the other names of page_text.h: that fixed text in the
//     page's language;
//   {{.MarkdownScripts}}: the script elements of the Markdown renderer when
//     the agent asks for Markdown, else nothing (chat page only).
// Whatever a field holds is never read as template text again.
//
// A Template is immutable once parsed; any thread may render it, any number
// at once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "base/page_language.h"
#include "server/page_text.h"

namespace brinmoor::server {

// What a template is rendered with.
enum class TemplateData {
  kAgentTable,  // the whole table: fields stand only inside {{range .}}
  kAgent,       // one agent: fields anywhere, no {{range .}}
};

class Template {
 public:
  const std::string& name() const { return name_; }
  TemplateData data() const { return data_; }

 private:
  struct Node {
    enum class Kind { kText, kField, kRange, kPageText, kMarkdownScripts };
    Kind kind = Kind::kText;
    std::string text;                                      // kText
    const std::string agent::AgentConf::*field = nullptr;  // kField
    std::vector<Node> body;                                // kRange
    std::size_t page_text = 0;                             // kPageText: index in the tables
  };

  // What one rendering reads besides the nodes.
  struct Input {
    const agent::AgentConf* agent = nullptr;  // null: no fields (outside a range)
    std::span<const agent::AgentConf* const> table;
    PageTexts texts;
  };

  friend Result<Template> ParseTemplateText(std::string_view name, std::string_view text, TemplateData data);
  friend std::string RenderHome(const Template& home, const agent::AgentTable& agents, std::string_view language);
  friend std::string RenderAgent(const Template& page, const agent::AgentConf& agent, std::string_view language);

  // Writes `nodes` with the input's agent fields and texts, and each range
  // body once per agent of its table.
  static void RenderNodes(const std::vector<Node>& nodes, const Input& in, std::string& out);
  // The length of what RenderNodes writes, so that a page is made in one piece.
  static std::size_t RenderedSize(const std::vector<Node>& nodes, const Input& in);
  // The text one node other than a range writes.
  static std::string_view NodeText(const Node& node, const Input& in);

  std::string name_;
  TemplateData data_ = TemplateData::kAgent;
  std::vector<Node> nodes_;
};

// Parses the compiled-in template "home" (home.html, rendered with the agent
// table) or "agent" (agent.html, rendered with one agent). An Error names the
// template and the line of a malformed action, or an unknown name.
Result<Template> ParseTemplate(std::string_view name);

// Parses `text` as the template `name`, to be rendered with `data`.
Result<Template> ParseTemplateText(std::string_view name, std::string_view text, TemplateData data);

// The home page for `agents`, its texts in `language` (one of
// kPageLanguages). Requires home.data() == TemplateData::kAgentTable.
std::string RenderHome(const Template& home, const agent::AgentTable& agents,
                       std::string_view language = kDefaultPageLanguage);

// The chat page of `agent`, its texts in `language`. Requires
// page.data() == TemplateData::kAgent.
std::string RenderAgent(const Template& page, const agent::AgentConf& agent,
                        std::string_view language = kDefaultPageLanguage);

// The script elements that load the Markdown renderer and its sanitizer.
inline constexpr std::string_view kMarkdownScripts =
    "<script src=\"/assets/markdown-it.min.js\"></script>\n  <script src=\"/assets/purify.min.js\"></script>\n  ";

}  // namespace brinmoor::server
