// Engine: the HTTP framework's front. Register middleware and routes on the
// start-up thread, then Run (or Listen and Serve) to answer HTTP/1.1 with
// keep-alive and pipelining. Each connection is one coroutine; the pool's
// threads each run an io_context of their own and each waits on the
// listening socket, so a new connection goes to the first thread free to
// take it and stays on that thread for its whole life.
//
//   http::Engine engine(limits);  // ConnectionLimits (connection.h)
//   engine.Use(http::Recovery());
//   server::SetupWeb2(engine);
//   engine.GET("/:agentID", "handleWithRendenedTemplate", handler);
//   engine.StaticFS("/assets", assets::AssetsFS());
//   Error err = engine.Run(":7120");
//
// Routing: a request is matched on its method and decoded path (router.h);
// a HEAD request without a HEAD route takes the GET route's (the head and
// length of its answer, no body). No match, but one with a "/" added or
// removed at the end: a redirect there (301 for GET, 307
// otherwise), with no middleware run. A path with routes for other methods
// only: 405 "405 method not allowed" ("text/plain") with Allow; otherwise
// 404 "404 page not found" ("text/plain"); both through every middleware
// layer.
// A request body over ConnectionLimits::max_body_bytes gets 413, request headers or trailers over 1 MiB (or one
// field over 64 KiB) get 431, a chunk-size line over 4 KiB gets 400; each closes the connection. Time limits on
// heads and bodies: connection.h.
//
// Failures: an exception that escapes a connection's coroutine or any handler
// run by the pool ends that connection (or that handler) only; it is
// reported through the error hook (mode.h) and every other connection goes on.
//
// Threads: everything but Stop, BeginShutdown, CloseConnections and
// OpenConnections runs on the start-up thread; Serve blocks it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/embedded_file.h"
#include "base/error.h"
#include "http/client_ip.h"
#include "http/connection.h"
#include "http/context.h"
#include "http/observer.h"

namespace brinmoor::http {

inline constexpr std::size_t kMaxHeaderBytes = 1u << 20;

class Engine {
 public:
  // Every connection is held to `limits`. In debug mode, warns through the
  // debug hook.
  explicit Engine(ConnectionLimits limits);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Adds a layer around the routes registered after it and around the
  // not-found answer.
  void Use(Middleware layer);

  // Registers `handler` for `method` and `path` (an empty path is "/"), inside
  // the layers installed so far; `name` appears in the debug message. A bad
  // or duplicate pattern is a programming error: the process aborts.
  void Handle(std::string_view method, std::string_view path, std::string_view name, Handler handler);
  void GET(std::string_view path, std::string_view name, Handler handler);
  void POST(std::string_view path, std::string_view name, Handler handler);
  void HEAD(std::string_view path, std::string_view name, Handler handler);

  // GET and HEAD "<prefix>/*filepath" over `files` (static_files.h).
  void StaticFS(std::string_view prefix, std::span<const EmbeddedFile> files);

  // Peers whose forwarding headers are believed (client_ip.h); empty by default.
  void SetTrustedProxies(TrustedProxies proxies);
  // Told of connections, answered requests and failed accepts; none by
  // default. Not owned; must outlive Serve.
  void SetObserver(ServerObserver* observer);
  // Threads of the pool (one io_context each); default
  // hardware_concurrency(), at least 2.
  void SetThreads(unsigned threads);
  // Keeps one descriptor in reserve while serving: when an accept fails for
  // want of descriptors, the reserve is given up so that the waiting
  // connection is taken and served, and taken again once that connection
  // has ended. For a listener that must answer while another in the process
  // holds every descriptor (the admin listener). Without it, such an accept
  // is tried again after a pause (observer.h).
  void KeepDescriptorInReserve();

  // Opens the listener on "host:port" (empty host: all interfaces, IPv4 and
  // IPv6; the port a number or a service name such as "http"; an empty
  // address is ":http"). Raises the open-file limit to its hard limit. Gives
  // the bound port (useful with port 0).
  Result<std::uint16_t> Listen(std::string_view address);
  // Serves on the opened listener until it fails (its error) or Stop (no error).
  Error Serve();
  // Listen, then Serve. In debug mode a failure is also reported on standard error.
  Error Run(std::string_view address);
  // Makes Serve return; safe from any thread.
  void Stop();

  // An orderly stop, from any thread but the engine's own: closes the
  // listener (taking the connections the kernel already holds for it) and
  // returns once it is closed; from now on each connection answers the
  // request it is on with "Connection: close" and then closes, connections
  // waiting for another request close at once, and new ones get
  // kFirstRequestWhileStopping for their first. Serve goes on until Stop.
  void BeginShutdown();
  // Ends every connection at once (the last step of a stop whose time is up);
  // any thread.
  void CloseConnections();
  // The connections open now; any thread.
  std::size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brinmoor::http
