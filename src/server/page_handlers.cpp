// The two page routes: the home page and an agent's chat page, rendered from
// the compiled-in templates and written as one streamed block.
#include <string>

#include "log/logger.h"
#include "server/routes.h"
#include "server/template.h"

namespace brinmoor::server {

namespace {

// The compiled-in templates never change, so each is parsed once, on first
// use (thread-safe static initialisation), and shared read-only.
const Result<Template>& CachedTemplate(std::string_view name) {
  static const Result<Template> home = ParseTemplate("home");
  static const Result<Template> agent = ParseTemplate("agent");
  return name == "home" ? home : agent;
}

boost::asio::awaitable<void> ServeServerError(http::Context& c) {
  c.String(500, "server error");
  co_return;
}

// Sends a rendered page: status 200, "text/html; charset=utf-8", no length
// announced, as one chunk and the end of the stream in a single write. A
// failed write is the only way rendering can fail.
boost::asio::awaitable<void> SendPage(http::Context& c, const std::string& page) {
  c.Status(200);
  c.Header("Content-Type", "text/html; charset=utf-8");
  if (Error err = co_await c.WriteLast(page); err) {
    log::T("server/tmpl").Errf("Failed to render template: %v", err);
    (void)co_await c.Write("server error");
  }
}

}  // namespace

boost::asio::awaitable<void> Server::handleHomepageWithRendenedTemplate(http::Context& c) const {
  const Result<Template>& tmpl = CachedTemplate("home");
  if (!tmpl) {
    log::T("server/tmpl").Errf("Failed to parse template: %v", tmpl.error());
    co_await ServeServerError(c);
    co_return;
  }
  const std::shared_ptr<const agent::AgentTable> table = Agents();
  co_await SendPage(c, RenderHome(*tmpl, *table, page_language));
}

boost::asio::awaitable<void> Server::handleWithRendenedTemplate(http::Context& c) const {
  const std::shared_ptr<const agent::AgentTable> table = Agents();
  auto it = table->find(std::string(c.Param("agentID")));
  if (it == table->end()) {
    c.String(404, "agent not found");
    co_return;
  }
  const Result<Template>& tmpl = CachedTemplate("agent");
  if (!tmpl) {
    log::T("server/tmpl").Errf("Failed to parse template: %v", tmpl.error());
    co_await ServeServerError(c);
    co_return;
  }
  const agent::AgentConf& agent = it->second;
  co_await SendPage(c, RenderAgent(*tmpl, agent, agent.Language.empty() ? page_language : agent.Language));
}

}  // namespace brinmoor::server
