// The service's HTTP surface: the agent table and the audit folder, the five
// routes and their handlers. Setup runs once on the start-up thread after the
// middleware is installed; afterwards the Server is read-only and its
// handlers run on any io thread at once, taking no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/agent.h"
#include "base/error.h"
#include "http/context.h"
#include "http/engine.h"
#include "server/chat_request.h"

namespace brinmoor::server {

struct Server {
  agent::AgentTable agents;
  std::string log_path;
  ExchangeOptions exchange;  // the model and the bounds of every exchange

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
Result<std::shared_ptr<const Server>> NewServer(std::string_view agents_dir, std::string_view log_path,
                                                ExchangeOptions exchange = {});

// Registers the routes of `server` on `engine`, in their order.
void RegisterRoutes(http::Engine& engine, std::shared_ptr<const Server> server);

// NewServer, then RegisterRoutes; a load failure is logged ("Failed to load
// agents: %v") and given back: the caller ends the process with status 1.
Error Setup(http::Engine& engine, std::string_view agents_dir, std::string_view log_path, ExchangeOptions exchange);

}  // namespace brinmoor::server
