/*
 * Turns template text into a list of nodes once, then renders that list into a page string as
 * often as needed. ParseTemplate finds the compiled-in file and hands it to ParseTemplateText,
 * which resolves names to member pointers and text indexes and rejects actions that do not fit the
 * page's data. RenderHome and RenderAgent build an Input, measure the output with RenderedSize,
 * reserve that much and let RenderNodes append. Both passes take their text from NodeText, which
 * keeps the measured and the written length equal.
 */
#include "server/template.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include "base/ascii.h"
#include "base/embedded_file.h"
#include "base/format.h"

namespace brinmoor::server {
namespace templates::embedded {
std::span<const EmbeddedFile> Files();  // generated from server/templates/
}

namespace {

using Field = const std::string agent::AgentConf::*;

struct NamedField {
  std::string_view name;
  Field field;
};

// Names keep their leading dot because the parser compares them with the whole trimmed action.
constexpr NamedField kFields[] = {
    {".AgentID", &agent::AgentConf::AgentID},
    {".AgentName", &agent::AgentConf::AgentName},
    {".AgentDescription", &agent::AgentConf::AgentDescription},
    {".FooterHTML", &agent::AgentConf::FooterHTML},
    {".PrimaryColor", &agent::AgentConf::PrimaryColor},
    {".SecondaryColor", &agent::AgentConf::SecondaryColor},
    {".AccentColor", &agent::AgentConf::AccentColor},
};

struct PageTemplate {
  std::string_view name;
  std::string_view file;
  TemplateData data;
};

// `data` decides which actions the parser accepts, so it must match the Render function the page
// is given to.
constexpr PageTemplate kPages[] = {
    {"home", "home.html", TemplateData::kAgentTable},
    {"agent", "agent.html", TemplateData::kAgent},
};

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

}  // namespace

// Makes one pass, alternating between literal text and actions; the first bad action ends it with
// an Error. "{{range .}}Hi {{.AgentID}}!{{end}}" becomes a single kRange node whose body holds the
// text "Hi ", the field and the text "!".
Result<Template> ParseTemplateText(std::string_view name, std::string_view text, TemplateData data) {
  Template t;
  t.name_ = std::string(name);
  t.data_ = data;

  // Where the next node goes: the top level, or the body of the open range.
  std::vector<Template::Node>* out = &t.nodes_;
  std::size_t range_line = 0;  // line of the open {{range .}}, 0 when none

  auto line_at = [&](std::size_t at) -> std::size_t {
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  };
  auto fail = [&](std::size_t at, std::string_view what) -> Error {
    return Errorf("template: %s:%d: %s", name, line_at(at), what);
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find(kOpen, pos);
    const std::size_t text_end = open == std::string_view::npos ? text.size() : open;
    if (text_end > pos) {
      Template::Node node;
      node.text = std::string(text.substr(pos, text_end - pos));
      out->push_back(std::move(node));
    }
    if (open == std::string_view::npos) break;

    const std::size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) return fail(open, "unclosed action");
    const std::string_view action = Trim(text.substr(open + kOpen.size(), close - open - kOpen.size()), kWhiteSpace);
    pos = close + kClose.size();

    // Matched exactly after trimming the ends: "{{ range . }}" is accepted, while two blanks
    // before the dot end as an unknown action.
    if (action == "range .") {
      if (data != TemplateData::kAgentTable) return fail(open, "range over a single agent");
      if (range_line != 0) return fail(open, "range inside range");
      Template::Node node;
      node.kind = Template::Node::Kind::kRange;
      t.nodes_.push_back(std::move(node));
      // Points into the last element of t.nodes_, and stays valid only while t.nodes_ does not
      // grow. Until {{end}} each new node goes into the body, and a nested range is refused before
      // its push_back.
      out = &t.nodes_.back().body;
      range_line = line_at(open);
      continue;
    }
    if (action == "end") {
      if (range_line == 0) return fail(open, "unexpected {{end}}");
      out = &t.nodes_;
      range_line = 0;
      continue;
    }
    if (action.starts_with("t.")) {
      const std::optional<std::size_t> index = PageTextIndex(action.substr(2));
      if (!index) return fail(open, Sprintf("unknown text %q", action));
      Template::Node node;
      node.kind = Template::Node::Kind::kPageText;
      node.page_text = *index;
      out->push_back(std::move(node));
      continue;
    }
    if (action == ".MarkdownScripts") {
      if (data != TemplateData::kAgent) return fail(open, "Markdown scripts on the home page");
      Template::Node node;
      node.kind = Template::Node::Kind::kMarkdownScripts;
      out->push_back(std::move(node));
      continue;
    }
    const auto* known =
        std::find_if(std::begin(kFields), std::end(kFields), [&](const NamedField& f) { return f.name == action; });
    if (known == std::end(kFields)) {
      return fail(open, Sprintf("unknown action %q", action));
    }
    if (data == TemplateData::kAgentTable && range_line == 0) {
      return fail(open, Sprintf("field %s outside {{range .}}", action));
    }
    Template::Node node;
    node.kind = Template::Node::Kind::kField;
    node.field = known->field;
    out->push_back(std::move(node));
  }
  if (range_line != 0) {
    return Errorf("template: %s:%d: {{range .}} without {{end}}", name, range_line);
  }
  return t;
}

Result<Template> ParseTemplate(std::string_view name) {
  for (const PageTemplate& page : kPages) {
    if (page.name != name) continue;
    for (const EmbeddedFile& file : templates::embedded::Files()) {
      if (file.name == page.file) return ParseTemplateText(name, file.data, page.data);
    }
    return Errorf("template: %s: file %s is not compiled in", name, page.file);
  }
  return Errorf("template: no template named %q", name);
}

// The view points into the node, the agent or constant text, so it must be used before those go
// away; both callers do so at once.
std::string_view Template::NodeText(const Node& node, const Input& in) {
  switch (node.kind) {
    case Node::Kind::kText: return node.text;
    case Node::Kind::kField: return in.agent != nullptr ? std::string_view(in.agent->*node.field) : "";
    // No bounds check here: the index came from PageTextIndex at parse time and holds for the
    // table of any language.
    case Node::Kind::kPageText: return in.texts[node.page_text];
    case Node::Kind::kMarkdownScripts:
      return in.agent != nullptr && in.agent->Markdown ? kMarkdownScripts : std::string_view();
    case Node::Kind::kRange: break;
  }
  return {};
}

void Template::RenderNodes(const std::vector<Node>& nodes, const Input& in, std::string& out) {
  for (const Node& node : nodes) {
    if (node.kind != Node::Kind::kRange) {
      out += NodeText(node, in);
      continue;
    }
    // The body is rendered with one agent set and an empty table. Recursion goes no deeper,
    // because the parser accepts no range within a range.
    for (const agent::AgentConf* each : in.table)
      RenderNodes(node.body, {.agent = each, .table = {}, .texts = in.texts}, out);
  }
}

// Has to walk the nodes just as RenderNodes does. A range body of 3 bytes of text and an AgentID,
// over the agents "ab" and "xyz", gives 5 + 6 = 11.
std::size_t Template::RenderedSize(const std::vector<Node>& nodes, const Input& in) {
  std::size_t size = 0;
  for (const Node& node : nodes) {
    if (node.kind != Node::Kind::kRange) {
      size += NodeText(node, in).size();
      continue;
    }
    for (const agent::AgentConf* each : in.table)
      size += RenderedSize(node.body, {.agent = each, .table = {}, .texts = in.texts});
  }
  return size;
}

std::string RenderHome(const Template& home, const agent::AgentTable& agents, std::string_view language) {
  // Only pointers are sorted, so no id or AgentConf is copied; they point into `agents`, which
  // must stay unchanged during the call.
  std::vector<const std::string*> ids;
  ids.reserve(agents.size());
  for (const auto& entry : agents) ids.push_back(&entry.first);
  // std::string compares as unsigned bytes: the order the page promises.
  std::sort(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  std::vector<const agent::AgentConf*> sorted;
  sorted.reserve(ids.size());
  for (const std::string* id : ids) sorted.push_back(&agents.at(*id));

  const Template::Input in{.table = sorted, .texts = PageTextsFor(language)};
  std::string out;
  out.reserve(Template::RenderedSize(home.nodes_, in));
  Template::RenderNodes(home.nodes_, in, out);
  return out;
}

std::string RenderAgent(const Template& page, const agent::AgentConf& agent, std::string_view language) {
  const Template::Input in{.agent = &agent, .table = {}, .texts = PageTextsFor(language)};
  std::string out;
  out.reserve(Template::RenderedSize(page.nodes_, in));
  Template::RenderNodes(page.nodes_, in, out);
  return out;
}

}  // namespace brinmoor::server
