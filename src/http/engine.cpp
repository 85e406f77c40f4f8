#include "http/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/exception.h"
#include "base/format.h"
#include "http/connection.h"
#include "http/listen.h"
#include "http/mode.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "http/static_files.h"
#include "http/url.h"

namespace brinmoor::http {

using asio::ip::tcp;

namespace {

asio::awaitable<void> NotFound(Context& c) {
  c.Data(404, "text/plain", "404 page not found");
  co_return;
}

asio::awaitable<void> MethodNotAllowed(Context& c) {
  c.Data(405, "text/plain", "405 method not allowed");
  co_return;
}

// "GET, HEAD": the value of an Allow header.
std::string AllowValue(const std::vector<std::string>& methods) {
  std::string value;
  for (const std::string& m : methods) {
    if (!value.empty()) value += ", ";
    value += m;
  }
  return value;
}

void Redirect(Context& c, const std::string& to) {
  const bool get = c.Method() == "GET";
  const int code = get ? 301 : 307;
  std::string location = EscapePath(to);
  if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
  if (location.size() > kMaxFieldBytes) {
    // More than one header field can hold: the target is too long to send back.
    c.Data(414, "text/plain; charset=utf-8", "414 URI Too Long");
    return;
  }
  DebugPrintf("redirecting request %d: %s --> %s", code, c.Path(), location);
  c.Header("Location", location);
  if (get || c.IsHead()) {
    const char* text = get ? "Moved Permanently" : "Temporary Redirect";
    c.Data(code, "text/html; charset=utf-8",
           get ? Sprintf("<a href=\"%s\">%s</a>.\n\n", HtmlEscape(location), text) : "");
  } else {
    c.Status(code);
  }
}

bool IsOutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// Whether a connection waits in `listener`'s backlog: an accept fails for
// want of a descriptor even when none does.
bool ConnectionWaiting(tcp::acceptor& listener) {
  pollfd p{.fd = listener.native_handle(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

// Runs `ctx` until it stops. A handler that throws is reported and the loop
// goes on: one failure must not take down every connection of the thread.
void RunContext(asio::io_context& ctx) {
  while (true) {
    try {
      ctx.run();
      return;
    } catch (...) {
      ErrorPrint(Sprintf("a handler failed: %s", ExceptionText(std::current_exception())));
    }
  }
}

// The pause after accepts that fail for want of descriptors or the like,
// shared by every thread's listener: one shortage is one pause and one
// record, whichever thread meets it. Thread-safe.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstDelay{5};

  // An accept failed: reports it unless another thread's pause is running,
  // and gives the time to wait before trying again.
  std::chrono::steady_clock::duration Failed(std::string_view reason, ServerObserver* observer) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now < paused_until_) return paused_until_ - now;
    const unsigned attempt = failures_.fetch_add(1) + 1;
    if (observer) observer->AcceptFailed(reason, attempt);
    paused_until_ = now + delay_;
    const auto wait = delay_;
    delay_ = std::min(delay_ * 2, std::chrono::milliseconds(1000));
    return wait;
  }

  // An accept worked: reports the end of a shortage; true when it ended one.
  bool Succeeded(ServerObserver* observer) {
    if (failures_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(mu_);
    if (failures_.load() == 0) return false;
    if (observer) observer->AcceptResumed(failures_.load());
    failures_.store(0);
    delay_ = kFirstDelay;
    return true;
  }

 private:
  std::mutex mu_;
  std::atomic<unsigned> failures_{0};  // in a row
  std::chrono::milliseconds delay_{kFirstDelay};
  std::chrono::steady_clock::time_point paused_until_{};
};

}  // namespace

struct Engine::Impl {
  std::vector<Middleware> layers;
  std::deque<Chain> routes;                // stable addresses: the router holds indexes
  std::deque<std::string> route_patterns;  // the route label of routes[i]
  Router router;
  Chain not_found;
  Chain not_allowed;  // a path with routes, but none for the method
  TrustedProxies trusted;
  ConnectionLimits limits;
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  Dispatcher dispatch;
  std::string address;
  ServerObserver* observer = nullptr;
  bool keep_reserve = false;
  // Before the contexts: a connection that ends as they go takes it again.
  DescriptorReserve reserve;

  // An orderly stop: every thread's connections, by context. Before the
  // contexts, so that connections still pending at their end find their set.
  std::atomic<bool> closing{false};
  std::atomic<std::size_t> open_connections{0};
  std::mutex sets_mu;  // a stop may be asked for while Serve starts
  std::vector<std::unique_ptr<ConnectionSet>> sets;

  // One io_context per thread, each run by that thread alone, so that a
  // connection and its model transfer (driven from the same context) never
  // cross threads. Destroyed first: pending connections go before the
  // routes they use.
  std::vector<std::unique_ptr<asio::io_context>> contexts = MakeContexts(1);
  // listeners[i] accepts on contexts[i] and serves what it takes there: every
  // thread waits on the one listening socket (a descriptor of its own each),
  // so a new connection goes to the first thread free to take it. Touched
  // on its own thread only, and in the vector under sets_mu. A listener
  // with a descriptor in reserve has one thread only.
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  AcceptBackoff backoff;
  std::mutex error_mu;
  Error serve_error;

  ConnectionSet& SetOf(const asio::io_context& ctx) {
    std::lock_guard lock(sets_mu);
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (contexts[i].get() == &ctx) return *sets[i];
    }
    std::abort();  // every context has its set from Serve on
  }

  // Runs `f` with each context's set, on that context's thread.
  template <class F>
  void OnEveryThread(F f) {
    std::lock_guard lock(sets_mu);
    for (std::size_t i = 0; i < contexts.size() && i < sets.size(); ++i) {
      asio::post(*contexts[i], [set = sets[i].get(), f] { f(*set); });
    }
  }

  // A context's sockets and timers are touched by the one thread that runs
  // it (a stop from another thread posts to it), so Asio's reactor does
  // without its lock per socket operation; posting stays thread-safe.
  static std::unique_ptr<asio::io_context> MakeContext() {
    return std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  }
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(unsigned n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(MakeContext());
    return v;
  }

  // Runs `f` with each listener, on its thread; gives a future for each that is ready once `f` has run.
  template <class F>
  std::vector<std::future<void>> OnEveryListener(F f) {
    std::lock_guard lock(sets_mu);
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (!listeners[i]) continue;
      auto ran = std::make_shared<std::promise<void>>();
      done.push_back(ran->get_future());
      asio::post(*contexts[i], [listener = listeners[i].get(), ctx = contexts[i].get(), f, ran] {
        f(*listener, *ctx);
        ran->set_value();
      });
    }
    return done;
  }

  // A listener for every context, each on a descriptor of its own for the
  // one listening socket; opened while Serve starts.
  Error OpenListeners() {
    std::lock_guard lock(sets_mu);
    listeners.resize(contexts.size());
    if (keep_reserve) return {};
    tcp::acceptor& first = *listeners[0];
    for (std::size_t i = 1; i < contexts.size(); ++i) {
      const int copy = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return Errorf("listen tcp %s: %s", address, std::strerror(errno));
      auto listener = std::make_unique<tcp::acceptor>(*contexts[i]);
      boost::system::error_code ec;
      listener->assign(first.local_endpoint().protocol(), copy, ec);
      if (ec) {
        ::close(copy);
        return Errorf("listen tcp %s: %s", address, ec.message());
      }
      listeners[i] = std::move(listener);
    }
    return {};
  }

  // Ends Serve with `err` (the first such error wins); any thread.
  void FailServe(Error err) {
    {
      std::lock_guard lock(error_mu);
      if (!serve_error) serve_error = std::move(err);
    }
    StopAll();
  }

  void StopAll() {
    for (auto& ctx : contexts) ctx->stop();
  }

  // The route of the request: its method's, or for HEAD without a route of
  // its own, GET's (the answer's head and length, without the body).
  std::optional<Router::Match> Find(Context& c) const {
    auto match = router.Find(c.Method(), c.Path());
    if (!match && c.IsHead()) match = router.Find("GET", c.Path());
    return match;
  }

  asio::awaitable<void> Handle(Context& c) {
    const auto start = std::chrono::steady_clock::now();
    std::string_view route = kRouteUnmatched;
    const std::string_view method = c.IsHead() ? std::string_view("GET") : c.Method();
    if (auto match = Find(c)) {
      route = route_patterns[match->value];
      c.SetParams(std::move(match->params));
      co_await RunChain(routes[match->value], c);
    } else if (auto to = router.TrailingSlashRedirect(method, c.Path())) {
      Redirect(c, *to);
    } else if (const std::vector<std::string> allowed = router.AllowedMethods(c.Path()); !allowed.empty()) {
      c.Header("Allow", AllowValue(allowed));
      c.Status(405);
      co_await RunChain(not_allowed, c);
    } else {
      c.Status(404);
      co_await RunChain(not_found, c);
    }
    co_await c.FinishAnswer();
    if (observer) {
      observer->RequestDone(route, c.StatusCode());
      observer->RequestTimed(route, std::chrono::steady_clock::now() - start);
    }
  }

  // Accepts on `listener` and serves each connection on `ctx`, the
  // listener's own context, until the listener closes.
  asio::awaitable<void> Accept(tcp::acceptor& listener, asio::io_context& ctx) {
    bool took = false;     // the last accept of this loop took a connection
    bool resumed = false;  // ... and ended a shortage
    while (true) {
      if (keep_reserve) co_await AwaitConnectionWithReserve(listener);
      auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!listener.is_open()) {  // closed by a stop
        // An accept that completed before the close is served all the same.
        if (!ec) Spawn(std::move(socket), ctx);
        co_return;
      }
      if (ec && IsOutOfDescriptors(ec) && (!took || resumed) && !ConnectionWaiting(listener)) {
        // Woken for a connection that another thread took, or just past a
        // shortage whose freed descriptors are not all back yet, while
        // every descriptor is in use: nothing has failed here. (Right after
        // another connection of its own, a loop does report the
        // descriptors running out, as one loop alone would.)
        co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        continue;
      }
      took = !ec;
      if (ec && IsOutOfDescriptors(ec) && AcceptWithReserve(listener, ctx)) continue;
      if (ec && IsTemporaryAcceptError(ec)) {
        // Out of descriptors or the like: the connection waits in the
        // backlog while those held are served; try again later, so that a
        // listener that stays readable does not spin.
        asio::steady_timer timer(ctx, backoff.Failed(ec.message(), observer));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (ec) {
        FailServe(Errorf("accept tcp %s: %s", address, ec.message()));
        co_return;
      }
      resumed = backoff.Succeeded(observer);
      // The next async_accept tries at once before it waits: a burst is
      // taken without a wake-up per connection.
      Spawn(std::move(socket), ctx);
    }
  }

  // Serves on `ctx` every connection the kernel holds for `listener`,
  // without waiting for more.
  void TakeWaiting(tcp::acceptor& listener, asio::io_context& ctx) {
    boost::system::error_code ec;
    listener.non_blocking(true, ec);
    while (!ec) {
      tcp::socket socket(ctx);
      listener.accept(socket, ec);
      if (!ec) Spawn(std::move(socket), ctx);
    }
  }

  // Takes the reserve back if it can, then waits until a connection is
  // there: with no descriptor free an accept fails even with none waiting,
  // which would spend the reserve for nothing.
  asio::awaitable<void> AwaitConnectionWithReserve(tcp::acceptor& listener) {
    reserve.Take();
    co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  }

  // An accept failed for want of descriptors: gives up the reserve, so that
  // the connection waiting is taken with its descriptor and served. False
  // without a reserve to give up or a connection still waiting.
  bool AcceptWithReserve(tcp::acceptor& listener, asio::io_context& target) {
    if (!keep_reserve || !reserve.Release()) return false;
    tcp::socket socket(target);
    boost::system::error_code ec;
    listener.non_blocking(true, ec);  // the connection may have gone meanwhile
    if (!ec) listener.accept(socket, ec);
    if (ec) {
      reserve.Take();
      return false;
    }
    Spawn(std::move(socket), target, &reserve);
    return true;
  }

  // Serves an accepted connection on the context it belongs to; `retake`,
  // when given, is taken again once the connection has ended.
  void Spawn(tcp::socket socket, asio::io_context& target, DescriptorReserve* retake = nullptr) {
    auto executor = socket.get_executor();
    ConnectionSet& set = SetOf(target);
    // The frame owns the socket: a failure that escapes it closes that
    // connection and nothing else.
    if (observer) observer->ConnectionOpened();
    asio::co_spawn(executor, ServeConnection(std::move(socket), dispatch, trusted, limits, &set, observer),
                   [observer = observer, retake](const std::exception_ptr& failure) {
                     if (retake) retake->Take();
                     if (observer) observer->ConnectionClosed();
                     if (failure) ErrorPrint(Sprintf("a connection failed: %s", ExceptionText(failure)));
                   });
  }

  // Closes `listener` (on its thread). The connections the kernel has
  // completed but no thread has taken yet are taken first: closing the
  // last listener would reset them, after a proxy may have sent them a
  // request that it will not send elsewhere.
  void CloseListener(tcp::acceptor& listener, asio::io_context& ctx) {
    if (!listener.is_open()) return;
    TakeWaiting(listener, ctx);
    boost::system::error_code ec;
    listener.close(ec);
  }
};

Engine::Engine(ConnectionLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->not_found.handler = NotFound;
  impl_->not_allowed.handler = MethodNotAllowed;
  impl_->dispatch = [impl = impl_.get()](Context& c) { return impl->Handle(c); };
  DebugPrintf(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production: export BRINMOOR_MODE=release");
}

Engine::~Engine() = default;

void Engine::Use(Middleware layer) {
  impl_->layers.push_back(std::move(layer));
  impl_->not_found.layers = impl_->layers;
  impl_->not_allowed.layers = impl_->layers;
}

void Engine::Handle(std::string_view method, std::string_view path, std::string_view name, Handler handler) {
  const std::string pattern = path.empty() ? std::string("/") : std::string(path);
  impl_->routes.push_back(Chain{impl_->layers, std::move(handler)});
  impl_->route_patterns.push_back(pattern);
  if (Error err = impl_->router.Add(method, pattern, impl_->routes.size() - 1)) {
    std::fprintf(stderr, "http: cannot register %.*s %s: %s\n", static_cast<int>(method.size()), method.data(),
                 pattern.c_str(), err.message().c_str());
    std::abort();
  }
  DebugPrintf("%-6s %-25s --> %s (%d handlers)", method, pattern, name, impl_->layers.size() + 1);
}

void Engine::GET(std::string_view path, std::string_view name, Handler handler) {
  Handle("GET", path, name, std::move(handler));
}
void Engine::POST(std::string_view path, std::string_view name, Handler handler) {
  Handle("POST", path, name, std::move(handler));
}
void Engine::HEAD(std::string_view path, std::string_view name, Handler handler) {
  Handle("HEAD", path, name, std::move(handler));
}

void Engine::StaticFS(std::string_view prefix, std::span<const EmbeddedFile> files) {
  std::string pattern(prefix);
  while (pattern.ends_with('/')) pattern.pop_back();
  pattern += "/*filepath";
  Handler handler = StaticFilesHandler(files);
  GET(pattern, "http.StaticFS", handler);
  HEAD(pattern, "http.StaticFS", handler);
}

void Engine::SetTrustedProxies(TrustedProxies proxies) { impl_->trusted = std::move(proxies); }

void Engine::SetObserver(ServerObserver* observer) { impl_->observer = observer; }

void Engine::SetThreads(unsigned threads) { impl_->threads = std::max(1u, threads); }

void Engine::KeepDescriptorInReserve() { impl_->keep_reserve = true; }

Result<std::uint16_t> Engine::Listen(std::string_view address) {
  if (impl_->trusted.CoversEverything()) {
    DebugPrintf(
        "[WARNING] You trusted all proxies, this is NOT safe. Set TRUSTED_PROXIES to the proxies in front of this "
        "server.");
  }
  RaiseOpenFileLimit();
  DebugPrintf("Listening and serving HTTP on %s", address);
  auto acceptor = OpenListener(*impl_->contexts[0], address);
  if (!acceptor) return acceptor.error();
  impl_->address = std::string(address);
  std::lock_guard lock(impl_->sets_mu);
  impl_->listeners.clear();
  impl_->listeners.push_back(std::make_unique<tcp::acceptor>(std::move(*acceptor)));
  return impl_->listeners[0]->local_endpoint().port();
}

Error Engine::Serve() {
  if (impl_->listeners.empty()) return Error("http: Serve without a listener");
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.sets_mu);
    while (impl.contexts.size() < impl.threads) impl.contexts.push_back(Impl::MakeContext());
    while (impl.sets.size() < impl.contexts.size()) {
      impl.sets.push_back(std::make_unique<ConnectionSet>(impl.closing, impl.open_connections));
    }
  }
  // Each context runs until Stop, with or without connections.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& ctx : impl.contexts) guards.push_back(asio::make_work_guard(*ctx));
  if (Error err = impl.OpenListeners()) return err;
  for (std::size_t i = 0; i < impl.listeners.size(); ++i) {
    if (!impl.listeners[i]) continue;
    asio::co_spawn(*impl.contexts[i], impl.Accept(*impl.listeners[i], *impl.contexts[i]),
                   [&impl](const std::exception_ptr& failure) {
                     if (failure) impl.FailServe(Errorf("accept tcp %s: %s", impl.address, ExceptionText(failure)));
                   });
  }
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < impl.contexts.size(); ++i)
    pool.emplace_back([&ctx = *impl.contexts[i]] { RunContext(ctx); });
  RunContext(*impl.contexts[0]);
  impl.StopAll();
  for (auto& t : pool) t.join();
  std::lock_guard lock(impl.error_mu);
  return impl.serve_error;
}

Error Engine::Run(std::string_view address) {
  Error err;
  if (auto port = Listen(address); !port) {
    err = port.error();
  } else {
    err = Serve();
  }
  if (err && IsDebugging()) std::fprintf(stderr, "[HTTP-debug] [ERROR] %s\n", err.message().c_str());
  return err;
}

void Engine::BeginShutdown() {
  impl_->closing.store(true);
  // Returns once the listeners are closed, so that whoever reports the stop
  // can say that no new connection gets in; bounded, in case the loops are
  // not running.
  std::vector<std::future<void>> closed = impl_->OnEveryListener(
      [impl = impl_.get()](tcp::acceptor& listener, asio::io_context& ctx) { impl->CloseListener(listener, ctx); });
  // Posted after the flag is set: a connection that starts waiting for a
  // request before this runs is handled by it, one that starts after sees the flag.
  impl_->OnEveryThread([](ConnectionSet& set) { set.CloseIdle(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& listener : closed) listener.wait_until(deadline);
}

void Engine::CloseConnections() {
  impl_->OnEveryThread([](ConnectionSet& set) { set.CloseAll(); });
}

std::size_t Engine::OpenConnections() const { return impl_->open_connections.load(); }

void Engine::Stop() {
  Impl& impl = *impl_;
  (void)impl.OnEveryListener([](tcp::acceptor& listener, asio::io_context&) {
    boost::system::error_code ec;
    listener.close(ec);
  });
  asio::post(*impl.contexts[0], [&impl] { impl.StopAll(); });
}

}  // namespace brinmoor::http
