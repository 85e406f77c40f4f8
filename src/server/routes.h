// The service's HTTP surface: the agent table and what every exchange
// shares, the five routes and their handlers. Setup runs once on the start-up thread after the
// middleware is installed; afterwards the Server is read-only but for its
// agent table, which a reload swaps whole, and its handlers run on any io
// thread at once, taking no lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/agent.h"
#include "base/error.h"
#include "base/page_language.h"
#include "exchange/context.h"
#include "http/context.h"
#include "http/engine.h"
#include "metrics/metrics.h"

namespace brinmoor::server {

// The chat route's pattern: its answer is an event stream.
inline constexpr std::string_view kChatRoute = "/:agentID/chat";

struct Server {
  // The agent table in force: an immutable snapshot that a reload replaces
  // whole; a request copies the pointer once (a lock held for that copy
  // only) and keeps the table as long as it needs it.
  std::shared_ptr<const agent::AgentTable> Agents() const {
    std::lock_guard lock(agents_mu);
    return agents;
  }
  void SetAgents(std::shared_ptr<const agent::AgentTable> table) const {
    std::lock_guard lock(agents_mu);
    agents.swap(table);  // the old table goes outside the lock, with `table`
  }
  // Loads `agents_dir` again with the rules and records of the start; the new
  // table serves the requests that come after. On failure the table in force
  // stays and the failure is logged and given back. Any thread.
  Error ReloadAgents(std::string_view agents_dir) const;

  mutable std::mutex agents_mu;
  mutable std::shared_ptr<const agent::AgentTable> agents;
  exchange::Context exchange;           // the model, the bounds, the audit log and the ledger of every exchange
  metrics::Metrics* metrics = nullptr;  // not owned; null: nothing counted
  // The home page's language, and the chat page's for agents that name none.
  std::string page_language{kDefaultPageLanguage};

  // GET "/": the home page with every agent.
  boost::asio::awaitable<void> handleHomepageWithRendenedTemplate(http::Context& c) const;
  // GET "/:agentID": the agent's chat page.
  boost::asio::awaitable<void> handleWithRendenedTemplate(http::Context& c) const;
  // GET "/:agentID/avatar.webp": the agent's avatar, or the default one.
  boost::asio::awaitable<void> handleAvatar(http::Context& c) const;
  // POST "/:agentID/chat": the reply as an event stream.
  boost::asio::awaitable<void> handleChat(http::Context& c) const;
};

// Loads the agents from `agents_dir` and logs them; the error of the load.
// `metrics` (may be null) counts the agents loaded.
// `page_language` (one of kPageLanguages) becomes the Server's.
Result<std::shared_ptr<const Server>> NewServer(std::string_view agents_dir, exchange::Context exchange,
                                                metrics::Metrics* metrics = nullptr,
                                                std::string_view page_language = kDefaultPageLanguage);

// Registers the routes of `server` on `engine`, in their order.
void RegisterRoutes(http::Engine& engine, std::shared_ptr<const Server> server);

// NewServer, with a load failure logged ("Failed to load agents: %v") and
// given back. What a start does with the agents folder, for -check too.
Result<std::shared_ptr<const Server>> LoadServer(std::string_view agents_dir, exchange::Context exchange,
                                                 metrics::Metrics* metrics,
                                                 std::string_view page_language = kDefaultPageLanguage);

// LoadServer, then RegisterRoutes; a load failure is logged ("Failed to load
// agents: %v") and given back: the caller ends the process with status 1.
// Gives the server, for reloads.
Result<std::shared_ptr<const Server>> Setup(http::Engine& engine, std::string_view agents_dir,
                                            exchange::Context exchange, metrics::Metrics* metrics,
                                            std::string_view page_language = kDefaultPageLanguage);

}  // namespace brinmoor::server
