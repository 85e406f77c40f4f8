/*
 * Keeps each method's routes as a tree of path segments and looks paths up by a backtracking walk.
 * Add cuts a pattern into segments, creating nodes on its way down, and leaves the value where the
 * pattern ends. Find descends the same tree through MatchNode, cutting the path with the same
 * NextSegment, so both sides agree on what a segment is. AllowedMethods and TrailingSlashRedirect
 * are built on Find. Nothing here locks the trees, so routes must be in before lookups start on
 * other threads.
 */
#include "http/router.h"

#include <algorithm>

#include "base/format.h"

namespace brinmoor::http {

// One position in a pattern. `value` is set only where a pattern ends: with "/a/b" alone, the node
// of "a" has none and "/a" does not match.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::optional<std::size_t> catch_all;  // a catch-all ends the pattern
  std::string catch_all_name;
  std::optional<std::size_t> value;
};

namespace {

// The first segment of `rest` (which starts with "/") and what follows it.
std::pair<std::string_view, std::string_view> NextSegment(std::string_view rest) {
  // The search starts at 1 to pass the leading "/": "/a/b" gives "a" and "/b", "/a/" gives "a" and
  // "/", and "/" gives an empty segment with nothing after it.
  const size_t end = rest.find('/', 1);
  if (end == std::string_view::npos) return {rest.substr(1), {}};
  return {rest.substr(1, end - 1), rest.substr(end)};
}

}  // namespace

// Defined here because destroying a unique_ptr<Node> needs the complete Node, which the header
// only declares.
Router::Router() = default;
Router::~Router() = default;

Error Router::Add(std::string_view method, std::string_view pattern, std::size_t value) {
  if (!pattern.starts_with('/')) return Errorf("path must begin with '/' in path %q", pattern);
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  std::string_view rest = pattern;
  while (!rest.empty()) {
    auto [seg, after] = NextSegment(rest);
    if (seg.starts_with(':')) {
      const std::string_view name = seg.substr(1);
      if (name.empty()) return Errorf("wildcards must be named in path %q", pattern);
      // A node has a single parameter child, so patterns that share it must agree on its name:
      // after "/u/:id", "/u/:name/x" is refused.
      if (node->param && node->param_name != name) {
        return Errorf("':%s' in path %q conflicts with the wildcard ':%s'", name, pattern, node->param_name);
      }
      if (!node->param) node->param = std::make_unique<Node>();
      node->param_name = std::string(name);
      node = node->param.get();
    } else if (seg.starts_with('*')) {
      const std::string_view name = seg.substr(1);
      if (name.empty() || !after.empty()) {
        return Errorf("catch-all must be named and last in path %q", pattern);
      }
      if (node->catch_all) return Errorf("a handler is already registered for path %q", pattern);
      node->catch_all = value;
      node->catch_all_name = std::string(name);
      return {};
    } else {
      // The empty segment is a fixed one too, which makes "/a/" a route of its own beside "/a".
      auto& child = node->fixed[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    rest = after;
  }
  if (node->value) return Errorf("a handler is already registered for path %q", pattern);
  node->value = value;
  return {};
}

namespace {

// `node` is deduced because Router::Node is private and cannot be named here. On false, `params`
// is as the caller left it, since a failed parameter branch pops what it pushed; the fallback to
// the next branch relies on that.
bool MatchNode(const auto& node, std::string_view rest, Router::Params& params, std::size_t& value) {
  if (rest.empty()) {
    if (!node.value) return false;
    value = *node.value;
    return true;
  }
  auto [seg, after] = NextSegment(rest);
  if (auto it = node.fixed.find(seg); it != node.fixed.end()) {
    if (MatchNode(*it->second, after, params, value)) return true;
  }
  if (node.param && !seg.empty()) {
    params.emplace_back(node.param_name, std::string(seg));
    if (MatchNode(*node.param, after, params, value)) return true;
    params.pop_back();
  }
  if (node.catch_all) {
    params.emplace_back(node.catch_all_name, std::string(rest));
    value = *node.catch_all;
    return true;
  }
  return false;
}

}  // namespace

std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end() || !path.starts_with('/')) return std::nullopt;
  Match m{0, {}};
  if (!MatchNode(*tree->second, path, m.params, m.value)) return std::nullopt;
  return m;
}

std::vector<std::string> Router::AllowedMethods(std::string_view path) const {
  std::vector<std::string> methods;
  for (const auto& [method, tree] : trees_) {
    if (Find(method, path)) methods.push_back(method);
  }
  const bool get = std::find(methods.begin(), methods.end(), "GET") != methods.end();
  if (get && std::find(methods.begin(), methods.end(), "HEAD") == methods.end()) {
    // The map yields names in order, and inserting at the upper bound keeps them so: GET, POST
    // becomes GET, HEAD, POST.
    methods.insert(std::upper_bound(methods.begin(), methods.end(), std::string("HEAD")), "HEAD");
  }
  return methods;
}

std::optional<std::string> Router::TrailingSlashRedirect(std::string_view method, std::string_view path) const {
  if (path == "/" || !path.starts_with('/') || Find(method, path)) return std::nullopt;
  std::string other(path);
  if (other.ends_with('/')) {
    other.pop_back();
  } else {
    other += '/';
  }
  if (!Find(method, other)) return std::nullopt;
  return other;
}

}  // namespace brinmoor::http
