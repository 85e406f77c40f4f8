// The page templates: the home page and the agent chat page, HTML documents
// compiled into the program ("home.html", "agent.html"). A template is plain
// text with actions in double braces:
//   {{.AgentID}} and the other AgentConf fields: the field's text, inserted as
//     it stands, with no escaping of any kind;
//   {{range .}} ... {{end}}: the enclosed text once per agent of the table, in
//     ascending byte order of AgentID (home page only).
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
    enum class Kind { kText, kField, kRange };
    Kind kind = Kind::kText;
    std::string text;                                      // kText
    const std::string agent::AgentConf::*field = nullptr;  // kField
    std::vector<Node> body;                                // kRange
  };

  friend Result<Template> ParseTemplateText(std::string_view name, std::string_view text, TemplateData data);
  friend std::string RenderHome(const Template& home, const agent::AgentTable& agents);
  friend std::string RenderAgent(const Template& page, const agent::AgentConf& agent);

  // Writes `nodes` with `agent`'s fields (none when null) and each range
  // body once per agent of `table`.
  static void RenderNodes(const std::vector<Node>& nodes, const agent::AgentConf* agent,
                          std::span<const agent::AgentConf* const> table, std::string& out);
  // The length of what RenderNodes writes, so that a page is made in one piece.
  static std::size_t RenderedSize(const std::vector<Node>& nodes, const agent::AgentConf* agent,
                                  std::span<const agent::AgentConf* const> table);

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

// The home page for `agents`. Requires home.data() == TemplateData::kAgentTable.
std::string RenderHome(const Template& home, const agent::AgentTable& agents);

// The chat page of `agent`. Requires page.data() == TemplateData::kAgent.
std::string RenderAgent(const Template& page, const agent::AgentConf& agent);

}  // namespace brinmoor::server
