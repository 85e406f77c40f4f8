/*
 * Loads the agent table, builds the shared Server around it, binds its handlers to URL patterns
 * and answers avatar requests. Setup runs LoadServer, which runs NewServer, and registers the
 * routes only once the load has succeeded. ReloadAgents goes through the same LoadAgents step but
 * swaps the result into the running Server with SetAgents. The avatar handler works on a snapshot
 * from Agents(), so a request already under way keeps the table it started with.
 */
#include "server/routes.h"

#include <utility>

#include "assets/assets.h"
#include "base/format.h"
#include "log/logger.h"

namespace brinmoor::server {

namespace {

// The agents of a table, one record each, written together: a thousand
// agents, a few dozen system calls.
void LogAgents(const log::Tag& tag, const agent::AgentTable& agents) {
  log::RecordBatch batch(tag, log::INF);
  // Stops before the loop, so that no line is formatted when the batch is not enabled.
  if (!batch.Enabled()) return;
  for (const auto& [id, conf] : agents) batch.Add(Sprintf("  - %s: %s", id, conf.AgentName));
}

// Loads the agents folder and logs what it holds: at start and at each reload alike.
Result<std::shared_ptr<const agent::AgentTable>> LoadAgents(std::string_view agents_dir) {
  const log::Tag tag = log::T("server");
  tag.Dbgf("Loading agents from %s", agents_dir);
  auto agents = agent::LoadAllAgentsFromDir(agents_dir);
  if (!agents) return agents.error();
  tag.Inff("Loaded %d agents:", agents->size());
  LogAgents(tag, *agents);
  return std::shared_ptr<const agent::AgentTable>(std::make_shared<agent::AgentTable>(std::move(*agents)));
}

}  // namespace

Error Server::ReloadAgents(std::string_view agents_dir) const {
  log::T("server").Inff("Reloading agents from %s", agents_dir);
  auto table = LoadAgents(agents_dir);
  if (!table) {
    // The temporary pointer from Agents() keeps the old table alive until this statement ends,
    // even if another reload swaps it meanwhile.
    log::T("server").Errf("Failed to reload agents: %v; the %d agents loaded before stay in force", table.error(),
                          Agents()->size());
    if (metrics) metrics->ReloadDone(false);
    return table.error();
  }
  // Taken before the move below, which leaves *table without a table to count.
  const std::size_t loaded = (*table)->size();
  SetAgents(std::move(*table));
  if (metrics) {
    metrics->AgentsLoaded(loaded);
    metrics->ReloadDone(true);
  }
  return Error();
}

Result<std::shared_ptr<const Server>> NewServer(std::string_view agents_dir, exchange::Context exchange,
                                                metrics::Metrics* metrics, std::string_view page_language) {
  auto agents = LoadAgents(agents_dir);
  if (!agents) return agents.error();
  if (metrics) metrics->AgentsLoaded((*agents)->size());
  auto server = std::make_shared<Server>();
  // Set directly, without SetAgents and its lock, since no other thread can hold this Server yet.
  server->agents = std::move(*agents);
  server->exchange = std::move(exchange);
  server->metrics = metrics;
  server->page_language = std::string(page_language);
  return std::shared_ptr<const Server>(std::move(server));
}

void RegisterRoutes(http::Engine& engine, std::shared_ptr<const Server> server) {
  engine.StaticFS("/assets", assets::ServedFS());
  // Each lambda holds its own shared_ptr, so the Server lives as long as the engine keeps any of
  // these handlers.
  engine.GET("", "handleHomepageWithRendenedTemplate",
             [server](http::Context& c) { return server->handleHomepageWithRendenedTemplate(c); });
  engine.GET("/:agentID", "handleWithRendenedTemplate",
             [server](http::Context& c) { return server->handleWithRendenedTemplate(c); });
  engine.GET("/:agentID/avatar.webp", "handleAvatar", [server](http::Context& c) { return server->handleAvatar(c); });
  engine.POST(kChatRoute, "handleChat", [server](http::Context& c) { return server->handleChat(c); });
}

Result<std::shared_ptr<const Server>> LoadServer(std::string_view agents_dir, exchange::Context exchange,
                                                 metrics::Metrics* metrics, std::string_view page_language) {
  auto server = NewServer(agents_dir, std::move(exchange), metrics, page_language);
  if (!server) log::T("server").Errf("Failed to load agents: %v", server.error());
  return server;
}

Result<std::shared_ptr<const Server>> Setup(http::Engine& engine, std::string_view agents_dir,
                                            exchange::Context exchange, metrics::Metrics* metrics,
                                            std::string_view page_language) {
  auto server = LoadServer(agents_dir, std::move(exchange), metrics, page_language);
  if (!server) return server.error();
  RegisterRoutes(engine, *server);
  // Shares ownership of the same Server as the registered handlers, so ReloadAgents on the
  // returned pointer changes what the routes serve.
  return *server;
}

boost::asio::awaitable<void> Server::handleAvatar(http::Context& c) const {
  // Held to the end of the handler: `it` points into this table, and a reload may replace the
  // Server's own pointer meanwhile.
  const std::shared_ptr<const agent::AgentTable> table = Agents();
  auto it = table->find(std::string(c.Param("agentID")));
  if (it == table->end()) {
    c.DataStatic(404, "image/webp", agent::DefaultAgentAvater());
    co_return;
  }
  // Every file of the agent is read (and a missing one logged), as for a
  // chat; only the image is answered.
  agent::AgentFiles files = it->second.ReadAgentFiles();
  c.DataOwned(200, "image/webp", std::move(files.Avater));
}

}  // namespace brinmoor::server
