// Fuzzes the way from a request line to a route: ParseTarget (percent-
// decoding) and Router::Find over the service's five routes, checked against
// a plain reading of those routes; the trailing-slash redirect must lead to a
// route, and the escaped path (used in "Location") must be header-safe and
// decode back to the path.
//
// Input: "METHOD target" (without a blank: a GET of the whole input).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/router.h"
#include "http/url.h"

namespace {

namespace http = brinmoor::http;

enum Route : std::size_t { kHome, kAgentPage, kAvatar, kChat, kAssetsGet, kAssetsHead };

// As the service registers them (the asset route also answers HEAD).
const http::Router& ServiceRoutes() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    const struct {
      std::string_view method, pattern;
      Route route;
    } routes[] = {
        {"GET", "/", kHome},
        {"GET", "/:agentID", kAgentPage},
        {"GET", "/:agentID/avatar.webp", kAvatar},
        {"POST", "/:agentID/chat", kChat},
        {"GET", "/assets/*filepath", kAssetsGet},
        {"HEAD", "/assets/*filepath", kAssetsHead},
    };
    for (const auto& route : routes) {
      if (r->Add(route.method, route.pattern, route.route)) std::abort();
    }
    return r;
  }();
  return *router;
}

// The route of a decoded path, read off the five patterns by hand: fixed
// segments before parameters, parameters before the catch-all.
std::optional<http::Router::Match> Reference(std::string_view method, std::string_view path) {
  using M = http::Router::Match;
  const bool get = method == "GET";
  if (get && path == "/") return M{kHome, {}};
  if (!path.starts_with('/')) return std::nullopt;
  const std::string_view rest = path.substr(1);
  const std::size_t slash = rest.find('/');
  const std::string_view first = rest.substr(0, slash);
  const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (first == "assets" && !tail.empty()) {
    if (get) return M{kAssetsGet, {{"filepath", std::string(tail)}}};
    if (method == "HEAD") return M{kAssetsHead, {{"filepath", std::string(tail)}}};
  }
  if (first.empty()) return std::nullopt;
  if (get && tail.empty()) return M{kAgentPage, {{"agentID", std::string(first)}}};
  if (get && tail == "/avatar.webp") return M{kAvatar, {{"agentID", std::string(first)}}};
  if (method == "POST" && tail == "/chat") return M{kChat, {{"agentID", std::string(first)}}};
  return std::nullopt;
}

void CheckFind(std::string_view method, std::string_view path) {
  const http::Router& router = ServiceRoutes();
  const auto got = router.Find(method, path);
  const auto want = Reference(method, path);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (got) {
    FUZZ_CHECK(got->value == want->value);
    FUZZ_CHECK(got->params == want->params);
    return;
  }
  // A redirect only ever leads to a route, one slash away.
  if (const auto to = router.TrailingSlashRedirect(method, path)) {
    FUZZ_CHECK(path != "/");
    FUZZ_CHECK(router.Find(method, *to).has_value());
    FUZZ_CHECK(*to + "/" == path || *to == std::string(path) + "/");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  const std::size_t blank = input.find(' ');
  const std::string_view method = blank == std::string_view::npos ? "GET" : input.substr(0, blank);
  const std::string_view target = blank == std::string_view::npos ? input : input.substr(blank + 1);

  // The raw bytes as a path, as if already decoded.
  CheckFind(method, target);

  const auto parsed = http::ParseTarget(target);
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  const std::string& path = parsed->path;
  CheckFind(method, path);

  if (path.starts_with('/')) {
    const std::string escaped = http::EscapePath(path);
    for (const char c : escaped) FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '?' && c != '#' && c != '"');
    const auto again = http::ParseTarget(escaped);
    FUZZ_CHECK(again.ok() && again->path == path && again->raw_query.empty());
  }
  const std::string html = http::HtmlEscape(path);
  FUZZ_CHECK(html.find_first_of("<>\"'") == std::string::npos);
  return 0;
}
