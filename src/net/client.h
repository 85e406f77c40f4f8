// The outbound HTTP/1.1 client: one request at a time per connection, the
// answer's head awaited and its body then read piece by piece as the caller
// asks for it, so that a slow reader holds back its own connection and
// nothing else. Plain TCP or TLS (SNI, peer and host name verified, TLS 1.2
// or newer, sessions resumed); http:// proxies from the environment, with
// CONNECT for https targets. Keep-alive connections are pooled per thread
// and per origin (scheme, host, port and proxy), bounded in count and idle
// time; a connection goes back to the pool only when its answer was read to
// its end and nothing came after it, and is taken out only when it has sent
// nothing since. A request on a pooled connection that the server had closed
// is sent once more on a new one, never after a byte of the answer came.
// Interim answers (100, 103) are read past; redirects are answers like any
// other: nothing is followed. What an answer's framing may make the client
// hold is bounded (ResponseParser).
//
// Threads: make the Client on the start-up thread; it is then read-only and
// shared. Send and the Response it gives run on the awaiting coroutine's
// executor, whose io_context must be run by one thread: its connection pool
// belongs to that context.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "net/body_sink.h"
#include "net/proxy.h"
#include "net/url.h"

namespace brinmoor::net {

namespace asio = boost::asio;

struct ClientOptions {
  std::string ca_file;  // a PEM bundle that replaces the system's trust store; empty: the system's
  // Name resolution, TCP, the proxy's tunnel and TLS, together.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  ProxyEnv proxies;
  std::size_t max_idle_per_origin = 64;  // idle connections kept per origin and thread
  std::chrono::steady_clock::duration max_idle_time = std::chrono::seconds(50);
  std::size_t max_head_bytes = 64 * 1024;  // of an answer's status line and fields
};

struct Request {
  std::string method = "POST";
  std::string content_type;  // sent with the body when not empty
  // Sent as they are, after Host; no Content-Length or Connection here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Connection;

// Ends one request at once from another handler on the request's executor:
// Fire closes the connection the request is using, so that whatever it
// awaits (connecting, the answer's head, the next bytes of the body) fails
// now, and every later step fails too. Owned by the caller; it must outlive
// the Send it is given to and the Response that Send gives. Not copyable.
class Interrupt {
 public:
  Interrupt() = default;
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  void Fire();
  bool Fired() const { return fired_; }

 private:
  friend class Client;
  friend class Response;
  Connection* conn_ = nullptr;  // the connection in use now; null between uses
  bool fired_ = false;
};

// An answer whose head is in. Destroy it on the thread that made it; a
// connection whose body was read to its end goes back to the pool then, any
// other is closed.
class Response {
 public:
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int Status() const;
  // The first value of field `name` (any letter case); empty when absent.
  std::string_view Header(std::string_view name) const;

  // Replaces `out` with the next bytes of the body (chunked framing
  // removed); leaves it empty at the body's end. Fails when no byte comes
  // for `stall` (an error whose code() is ETIMEDOUT), when the framing
  // passes a bound (a chunk-size line, a trailer section, the read buffer:
  // an error whose code() is EMSGSIZE), or the connection fails; after a
  // failure, every later call fails the same way. One call at a time.
  asio::awaitable<Error> Read(std::string& out, std::chrono::steady_clock::duration stall);

  // As Read, but hands the bytes to `sink` straight from the read buffer as
  // they are parsed: all that one read from the socket brought. Gives once
  // some went to `sink`, or at the body's end (Ended()); a failure after
  // some went is given by the next call.
  asio::awaitable<Error> ReadInto(BodySink& sink, std::chrono::steady_clock::duration stall);

  // The body was read to its end and handed out.
  bool Ended() const;

  // Closes the connection now, whatever is left of the body.
  void Close();

 private:
  friend class Client;
  struct State;
  explicit Response(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Client {
 public:
  // Prepares TLS (the trust store) and checks the proxy settings; an error
  // names what is wrong. The system's trust store is parsed by the first TLS
  // connection (any others wait for it meanwhile).
  static Result<std::shared_ptr<const Client>> New(ClientOptions options);

  // Sends `request` to `url` and gives the answer once its final head is in
  // (a 101, which leaves HTTP, counts as final; its connection is closed with
  // the Response). `stall` bounds the wait for each of the answer's bytes,
  // the head's first among them (an error whose code() is ETIMEDOUT). Errors name what failed ("connect 127.0.0.1:9:
  // connection refused", "TLS handshake with example.com: certificate has expired", "proxy 127.0.0.1:3128 refused the
  // tunnel: status 407"). With `interrupt`, the request (and the Response it gives) ends when it fires.
  asio::awaitable<Result<std::unique_ptr<Response>>> Send(const Url& url, const Request& request,
                                                          std::chrono::steady_clock::duration stall,
                                                          Interrupt* interrupt = nullptr) const;

  const ClientOptions& options() const { return options_; }

  Client(ClientOptions options, asio::ssl::context tls) : options_(std::move(options)), tls_(std::move(tls)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  // A new connection to `url`'s origin, through `proxy` when set: resolve,
  // connect, open the proxy's tunnel, start TLS, all within connect_timeout.
  asio::awaitable<Result<std::unique_ptr<Connection>>> Connect(const Url& url, const std::optional<Proxy>& proxy,
                                                               Interrupt* interrupt) const;

  // Writes the request (`head` and `body`) on `conn`, which came from the
  // pool when `pooled`, and reads the answer's final head.
  struct Attempt;
  asio::awaitable<Attempt> Ask(std::unique_ptr<Connection> conn, bool pooled, const Url& url, const std::string& head,
                               const std::string& body, std::chrono::steady_clock::duration stall,
                               Interrupt* interrupt) const;

  // The most a connection's read buffer holds: what the answer's parser may
  // leave waiting for its end, and one read.
  std::size_t MaxBuffered() const;

  // Loads the system's trust store into tls_ unless it is there (one
  // caller loads it, any others wait).
  void AwaitTrustStore() const;

  ClientOptions options_;
  mutable asio::ssl::context tls_;        // read-only once made; OpenSSL makes its sessions thread-safe
  std::shared_future<void> trust_store_;  // when valid, ready once tls_ holds the system's trust store
};

// The idle connections that the pool of `executor`'s io_context keeps, over
// every origin. Call on that context's thread.
std::size_t IdleConnections(const asio::any_io_executor& executor);

}  // namespace brinmoor::net
