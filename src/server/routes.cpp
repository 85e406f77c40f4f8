#include "server/routes.h"

#include <utility>

#include "assets/assets.h"
#include "log/logger.h"

namespace brinmoor::server {

Result<std::shared_ptr<const Server>> NewServer(std::string_view agents_dir, std::string_view log_path,
                                                ExchangeOptions exchange) {
  log::T("server").Dbgf("Loading agents from %s", agents_dir);
  auto agents = agent::LoadAllAgentsFromDir(agents_dir);
  if (!agents) return agents.error();
  log::T("server").Inff("Loaded %d agents:", agents->size());
  for (const auto& [id, conf] : *agents) log::T("server").Inff("  - %s: %s", id, conf.AgentName);
  auto server = std::make_shared<Server>();
  server->agents = std::move(*agents);
  server->log_path = std::string(log_path);
  server->exchange = std::move(exchange);
  return std::shared_ptr<const Server>(std::move(server));
}

void RegisterRoutes(http::Engine& engine, std::shared_ptr<const Server> server) {
  engine.StaticFS("/assets", assets::AssetsFS());
  engine.GET("", "handleHomepageWithRendenedTemplate",
             [server](http::Context& c) { return server->handleHomepageWithRendenedTemplate(c); });
  engine.GET("/:agentID", "handleWithRendenedTemplate",
             [server](http::Context& c) { return server->handleWithRendenedTemplate(c); });
  engine.GET("/:agentID/avatar.webp", "handleAvatar", [server](http::Context& c) { return server->handleAvatar(c); });
  engine.POST("/:agentID/chat", "handleChat", [server](http::Context& c) { return server->handleChat(c); });
}

Error Setup(http::Engine& engine, std::string_view agents_dir, std::string_view log_path, ExchangeOptions exchange) {
  auto server = NewServer(agents_dir, log_path, std::move(exchange));
  if (!server) {
    log::T("server").Errf("Failed to load agents: %v", server.error());
    return server.error();
  }
  RegisterRoutes(engine, std::move(*server));
  return Error();
}

boost::asio::awaitable<void> Server::handleAvatar(http::Context& c) const {
  auto it = agents.find(std::string(c.Param("agentID")));
  if (it == agents.end()) {
    c.DataStatic(404, "image/webp", agent::DefaultAgentAvater());
    co_return;
  }
  // Every file of the agent is read (and a missing one logged), as for a
  // chat; only the image is answered.
  agent::AgentFiles files = it->second.ReadAgentFiles();
  c.DataOwned(200, "image/webp", std::move(files.Avater));
}

}  // namespace brinmoor::server
