#include "net/client.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/coarse_deadline.h"
#include "base/coroutine_frame.h"
#include "base/deadline.h"
#include "base/format.h"
#include "net/response_parser.h"
#include "net/tls_stream.h"

namespace brinmoor::net {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Bytes asked of the socket at a time.
constexpr std::size_t kReadBytes = 64 * 1024;

std::string Reason(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return LowerAscii(ec.message());
}

// The error of a wait that its deadline ended: beast's timeout, which the
// error texts call "timed out"; else the wait's own.
boost::system::error_code AfterWait(const boost::system::error_code& ec, bool expired) {
  return ec && expired ? boost::system::error_code(beast::error::timeout) : ec;
}

// A peer that sent nothing for `stall`: the error carries ETIMEDOUT, so that
// callers can tell it from other failures.
Error Stalled(const std::string& prefix, Clock::duration stall) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall).count();
  return Error(Sprintf("%sno data for %ds", prefix, seconds), {}, ETIMEDOUT);
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::string BasicCredentials(const Proxy& proxy) { return "Basic " + Base64(proxy.user + ":" + proxy.password); }

// The Host field: the port only when it is not the scheme's own.
std::string HostField(const Origin& origin) {
  const bool default_port = origin.port == (origin.scheme == "https" ? 443 : 80);
  if (!default_port) return HostPort(origin);
  return origin.host.find(':') != std::string::npos ? "[" + origin.host + "]" : origin.host;
}

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// One connection: TCP, or TLS over TCP, with the bytes read past the last
// answer, and the deadline of what it waits for, one for all its waits (a
// store per wait; its thread's ticker looks at it): its expiry closes the
// connection, so that whatever is awaited on it fails at once. Its buffer
// never holds more than `max_buffered` bytes.
class Connection {
 public:
  Connection(const asio::any_io_executor& executor, std::size_t max_buffered)
      : buffer(max_buffered),
        deadline(executor, [this] { Close(); }),
        plain_(std::make_unique<tcp::socket>(executor)) {}

  tcp::socket& Lowest() { return tls_ ? tls_->next_layer() : *plain_; }
  // Calls `f` with the stream to read and write: the TLS one when there is one.
  template <class F>
  auto Visit(F&& f) {
    return tls_ ? f(*tls_) : f(*plain_);
  }
  TlsStream& StartTls(asio::ssl::context& context) {
    tls_ = std::make_unique<TlsStream>(std::move(*plain_), context.native_handle());
    plain_.reset();
    return *tls_;
  }
  void Close() {
    boost::system::error_code ec;
    Lowest().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close(ec);
  }
  // True when the peer has sent nothing that was not read, and has not
  // closed: no byte in the buffer, in the TLS layer's buffers (a record that
  // came with the last one read) or in the socket. One look, without waiting.
  bool NothingUnread() {
    if (buffer.size() != 0) return false;
    if (tls_) {
      SSL* ssl = tls_->native_handle();
      if (SSL_has_pending(ssl) != 0) return false;
    }
    char byte;
    const ssize_t n = ::recv(Lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  beast::flat_buffer buffer;
  std::string key;          // the pool's: origin and proxy
  std::string session_key;  // of the TLS sessions the server gives it: the origin
  Clock::time_point idle_since;
  CoarseDeadline deadline;

 private:
  std::unique_ptr<tcp::socket> plain_;
  std::unique_ptr<TlsStream> tls_;
};

namespace {

// The idle connections and TLS sessions of one io_context, so of one thread.
class Pool final : public asio::execution_context::service {
 public:
  using key_type = Pool;
  static asio::execution_context::id id;

  explicit Pool(asio::execution_context& context) : service(context) {}
  ~Pool() override {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  }

  static Pool& Of(const asio::any_io_executor& executor) {
    return asio::use_service<Pool>(asio::query(executor, asio::execution::context));
  }

  // The most recently used idle connection to `key` that still looks
  // usable; null when there is none. One that has sent anything while idle
  // is closed: what it sent answers nothing. The caller writes its request
  // at once, with no wait between this look and the write, so that nothing
  // which came before the request can pass for its answer.
  std::unique_ptr<Connection> Take(const std::string& key, Clock::duration max_idle) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    std::deque<std::unique_ptr<Connection>>& list = it->second;
    Prune(list, max_idle);
    while (!list.empty()) {
      std::unique_ptr<Connection> c = std::move(list.back());
      list.pop_back();
      if (c->NothingUnread()) return c;
      c->Close();
    }
    return nullptr;
  }

  void Put(std::unique_ptr<Connection> c, std::size_t max_per_key, Clock::duration max_idle) {
    std::deque<std::unique_ptr<Connection>>& list = idle_[c->key];
    Prune(list, max_idle);
    while (!list.empty() && list.size() >= max_per_key) {
      list.front()->Close();
      list.pop_front();
    }
    if (max_per_key == 0) {
      c->Close();
      return;
    }
    c->idle_since = Clock::now();
    c->buffer.shrink_to_fit();  // an idle connection holds no memory for reads
    list.push_back(std::move(c));
  }

  std::size_t Idle() const {
    std::size_t n = 0;
    for (const auto& [key, list] : idle_) n += list.size();
    return n;
  }

  // The addresses of `host`: at once for an IP address, else as resolved
  // within the last minute; empty when it must be resolved.
  std::vector<tcp::endpoint> Resolved(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (!ec) return {tcp::endpoint(address, port)};
    auto it = resolved_.find(HostPort(Origin{"", host, port}));
    if (it == resolved_.end() || Clock::now() > it->second.until) return {};
    return it->second.endpoints;
  }
  void KeepResolved(const std::string& host, std::uint16_t port, std::vector<tcp::endpoint> endpoints) {
    if (resolved_.size() > 1024) resolved_.clear();  // a bound, not an eviction policy: names are few
    resolved_[HostPort(Origin{"", host, port})] = {std::move(endpoints), Clock::now() + kResolvedFor};
  }

  SSL_SESSION* Session(const std::string& key) const {
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
  }
  // Takes over `session` (a reference of the caller's).
  void KeepSession(const std::string& key, SSL_SESSION* session) {
    if (session == nullptr) return;
    SSL_SESSION*& slot = sessions_[key];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = session;
  }

 private:
  void shutdown() override { idle_.clear(); }

  // Drops the connections idle for longer than `max_idle`: the oldest are at the front.
  static void Prune(std::deque<std::unique_ptr<Connection>>& list, Clock::duration max_idle) {
    const Clock::time_point now = Clock::now();
    while (!list.empty() && now - list.front()->idle_since > max_idle) {
      list.front()->Close();
      list.pop_front();
    }
  }

  std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;
  std::unordered_map<std::string, SSL_SESSION*> sessions_;
  struct Addresses {
    std::vector<tcp::endpoint> endpoints;
    Clock::time_point until;
  };
  static constexpr Clock::duration kResolvedFor = std::chrono::seconds(60);
  std::unordered_map<std::string, Addresses> resolved_;
};

asio::execution_context::id Pool::id;

// The slot of an SSL object that points to its Connection (Asio's engine
// has the app data slot for itself).
int ConnectionSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// OpenSSL's word that the server gave `session` to the connection of `ssl`:
// at the handshake's end in TLS 1.2, with a ticket after it in TLS 1.3
// (where the handshake's own session cannot be resumed). The pool of the
// connection's thread keeps it for the next connection to the origin.
int KeepNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* conn = static_cast<Connection*>(SSL_get_ex_data(ssl, ConnectionSlot()));
  if (conn == nullptr) return 0;
  // A copy: OpenSSL marks the session of a connection that fails (a peer
  // that closes without a word, as many do when idle) as not resumable.
  Pool::Of(conn->Lowest().get_executor()).KeepSession(conn->session_key, SSL_SESSION_dup(session));
  return 0;  // the connection keeps its own reference
}

}  // namespace

namespace {

const Error kInterrupted("interrupted");

// Points `interrupt` at a connection for as long as the guard lives.
class InterruptWatch {
 public:
  InterruptWatch(Interrupt* interrupt, Connection* conn, Connection** slot) : slot_(interrupt ? slot : nullptr) {
    if (slot_) *slot_ = conn;
  }
  ~InterruptWatch() {
    if (slot_) *slot_ = nullptr;
  }
  // Leaves the slot as it is from now on.
  void Release() { slot_ = nullptr; }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  Connection** slot_;
};

bool Fired(const Interrupt* interrupt) { return interrupt != nullptr && interrupt->Fired(); }

}  // namespace

struct Response::State {
  std::unique_ptr<Connection> conn;
  Interrupt* interrupt = nullptr;
  std::string body;  // parsed and not yet handed out
  // One per head read: interim answers have parsers of their own.
  std::optional<ResponseParser> parser;
  std::size_t max_idle_per_origin = 0;
  Clock::duration max_idle_time{};
  Error error;
};

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}

namespace {

// Parses what `conn` holds, reading more while the parser needs it, until the
// parser has taken a step (a head, body bytes, the end) or failed: Beast's
// read_some, through ResponseParser::Put, whose bounds keep what waits to be
// parsed within the buffer's maximum size.
asio::awaitable<boost::system::error_code> ReadSome(Connection& conn, ResponseParser& parser) {
  for (;;) {
    boost::system::error_code ec;
    if (conn.buffer.size() != 0) {
      conn.buffer.consume(parser.Put(conn.buffer.data(), ec));
      if (ec != bhttp::error::need_more) co_return ec;
    }
    // Beast's rule: the room the buffer has (at least 512 bytes), so that a
    // stream's buffer grows only as far as its replies need.
    const std::size_t room = beast::read_size(conn.buffer, kReadBytes);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    const auto space = conn.buffer.prepare(room);
    auto [read_ec, n] = co_await conn.Visit([&](auto& stream) { return stream.async_read_some(space, kUse); });
    conn.buffer.commit(n);
    if (read_ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      parser.put_eof(ec);  // ends a body that runs to the close, or finds the answer cut off
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
}

// Parses what `conn` holds as far as it goes: no error when the parser
// needs more bytes.
boost::system::error_code ParseBuffered(Connection& conn, ResponseParser& parser) {
  boost::system::error_code ec;
  while (conn.buffer.size() != 0 && !parser.is_done()) {
    const std::size_t used = parser.Put(conn.buffer.data(), ec);
    conn.buffer.consume(used);
    if (ec == bhttp::error::need_more || (!ec && used == 0)) return {};
    if (ec) return ec;
  }
  return ec;
}

// Appends the bytes it takes to a string.
class Appender final : public BodySink {
 public:
  explicit Appender(std::string& out) : out_(out) {}
  void Take(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

// Reads heads until a final one is in: interim answers (1xx, but for 101,
// which leaves HTTP behind) come before the answer and are read past; all
// the heads together count against the head limit. `interim` tells whether
// one came.
asio::awaitable<boost::system::error_code> ReadFinalHead(Connection& conn, std::string* body,
                                                         std::optional<ResponseParser>& parser,
                                                         std::size_t max_head_bytes, Clock::duration stall,
                                                         bool& interim) {
  std::size_t left = max_head_bytes;
  for (;;) {
    parser.emplace(body, left);
    while (!parser->is_header_done()) {
      const boost::system::error_code ec = co_await ReadSome(conn, *parser);
      if (ec) co_return ec;
    }
    const unsigned status = parser->head().result_int();
    if (status / 100 != 1 || status == 101) co_return boost::system::error_code();
    interim = true;
    left -= std::min(left, parser->Consumed());
    if (left == 0) co_return bhttp::error::header_limit;
    conn.deadline.Arm(stall);  // the answer is on its way
  }
}

// A bound of the answer's framing was passed: the answer is malformed. The
// error carries EMSGSIZE, so that callers can tell it from a failed read.
bool PastABound(const boost::system::error_code& ec) {
  return ec.category() == FramingCategory() || ec == bhttp::error::buffer_overflow;
}

Error BoundError(const boost::system::error_code& ec, const Connection& conn) {
  if (ec == bhttp::error::buffer_overflow) {
    return Error(Sprintf("framing: more than %d bytes waiting to be parsed", conn.buffer.max_size()), {}, EMSGSIZE);
  }
  return Error("framing: " + ec.message(), {}, EMSGSIZE);
}

}  // namespace

void Interrupt::Fire() {
  fired_ = true;
  // Closing the socket ends the operation under way with an error; the
  // connection itself stays with its owner, which is waiting on it.
  if (conn_ != nullptr) conn_->Close();
}

Response::~Response() {
  if (!state_) return;
  if (state_->interrupt) state_->interrupt->conn_ = nullptr;
  if (!state_->conn) return;
  State& s = *state_;
  // Only a final answer read to its end, with nothing after it, leaves the
  // connection fit for another request; a 101 has left HTTP behind.
  const bool reusable = !s.error && s.parser->is_done() && s.parser->keep_alive() &&
                        s.parser->head().result_int() >= 200 && s.conn->NothingUnread();
  if (!reusable) {
    s.conn->Close();
    return;
  }
  Pool& pool = Pool::Of(s.conn->Lowest().get_executor());
  pool.Put(std::move(s.conn), s.max_idle_per_origin, s.max_idle_time);
}

int Response::Status() const { return static_cast<int>(state_->parser->head().result_int()); }

std::string_view Response::Header(std::string_view name) const {
  const auto& head = state_->parser->head();
  auto it = head.find(name);
  return it == head.end() ? std::string_view() : std::string_view(it->value());
}

void Response::Close() {
  if (state_->interrupt) state_->interrupt->conn_ = nullptr;
  state_->interrupt = nullptr;
  if (!state_->conn) return;
  state_->conn->Close();
  state_->conn.reset();
  if (!state_->error) state_->error = Error("connection closed");
}

asio::awaitable<Error> Response::Read(std::string& out, Clock::duration stall) {
  out.clear();
  Appender sink(out);
  co_return co_await ReadInto(sink, stall);
}

bool Response::Ended() const { return !state_->error && state_->body.empty() && state_->parser->is_done(); }

asio::awaitable<Error> Response::ReadInto(BodySink& sink, Clock::duration stall) {
  State& s = *state_;
  if (!s.error && Fired(s.interrupt)) s.error = kInterrupted;
  if (s.error) co_return s.error;
  if (!s.body.empty()) {  // parsed with the head
    sink.Take(s.body);
    s.body.clear();
    co_return Error();
  }
  ResponseParser& parser = *s.parser;
  if (parser.is_done()) co_return Error();
  Connection& conn = *s.conn;
  const std::uint64_t before = parser.BodyBytes();
  parser.Divert(&sink);
  conn.deadline.Arm(stall);
  boost::system::error_code ec;
  for (;;) {
    ec = ParseBuffered(conn, parser);
    if (ec || parser.is_done() || parser.BodyBytes() != before) break;
    // Beast's rule: the room the buffer has (at least 512 bytes), so that a
    // stream's buffer grows only as far as its replies need.
    const std::size_t room = beast::read_size(conn.buffer, kReadBytes);
    if (room == 0) {
      ec = bhttp::error::buffer_overflow;
      break;
    }
    const auto space = conn.buffer.prepare(room);
    auto [read_ec, n] = co_await conn.Visit([&](auto& stream) { return stream.async_read_some(space, kUse); });
    conn.buffer.commit(n);
    if (read_ec == asio::error::eof) {
      parser.put_eof(ec);  // ends a body that runs to the close, or finds the answer cut off
      break;
    }
    if (read_ec) {
      ec = read_ec;
      break;
    }
  }
  parser.Divert(nullptr);
  ec = AfterWait(ec, conn.deadline.Disarm());
  if (ec) {
    s.error = Fired(s.interrupt)            ? kInterrupted
              : ec == beast::error::timeout ? Stalled("", stall)
              : PastABound(ec)              ? BoundError(ec, conn)
                                            : Errorf("read: %s", Reason(ec));
    conn.Close();
    if (parser.BodyBytes() == before) co_return s.error;
  }
  co_return Error();
}

std::size_t Client::MaxBuffered() const { return ResponseParser::MaxPending(options_.max_head_bytes) + kReadBytes; }

namespace {

// The bytes of `path`, or "" when it cannot be read.
std::string ReadFileOrNothing(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The certificates and revocation lists of PEM `bundle`, added to `store`;
// a bundle that does not parse adds nothing, as with OpenSSL's defaults.
void AddBundle(X509_STORE* store, const std::string& bundle) {
  BIO* in = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
  STACK_OF(X509_INFO)* infos = in != nullptr ? PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
    if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
}

// The system's trust store where OpenSSL's defaults (and their SSL_CERT_FILE
// and SSL_CERT_DIR variables) put it: the folder of hashed certificates,
// looked in on demand, and the bundle, read now but parsed (over a hundred
// certificates, most of a start's work) by the first TLS connection that
// needs it, so that a start, and a service that never speaks TLS, go
// without.
std::shared_future<void> LoadSystemTrustStore(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (dir != nullptr) X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (uri != nullptr) X509_LOOKUP_add_store(uri, nullptr);
  ERR_clear_error();  // as OpenSSL's own defaults: a folder or store that is not there is no error
  const char* file = ::secure_getenv(X509_get_default_cert_file_env());
  std::string bundle = ReadFileOrNothing(file != nullptr ? file : X509_get_default_cert_file());
  return std::async(std::launch::deferred, [store, bundle = std::move(bundle)] { AddBundle(store, bundle); }).share();
}

}  // namespace

Result<std::shared_ptr<const Client>> Client::New(ClientOptions options) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(tls.native_handle(), kAlpn, sizeof kAlpn);
  // Sessions go to the pools (KeepNewSession), not to OpenSSL's cache.
  SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(tls.native_handle(), KeepNewSession);
  tls.set_verify_mode(asio::ssl::verify_peer);
  const bool system_store = options.ca_file.empty();
  if (!system_store) {
    boost::system::error_code ec;
    tls.load_verify_file(options.ca_file, ec);
    if (ec) return Errorf("TLS: trust store %s: %s", options.ca_file, Reason(ec));
  }
  // A proxy the client cannot speak stops the start rather than being
  // passed by later.
  for (const char* scheme : {"https", "http"}) {
    Result<std::optional<Proxy>> proxy = ProxyFor(options.proxies, Origin{scheme, "proxy-check.invalid", 1});
    if (!proxy) return proxy.error();
  }
  auto client = std::make_shared<Client>(std::move(options), std::move(tls));
  if (system_store) client->trust_store_ = LoadSystemTrustStore(client->tls_.native_handle());
  return std::shared_ptr<const Client>(std::move(client));
}

void Client::AwaitTrustStore() const {
  if (trust_store_.valid()) trust_store_.wait();
}

namespace {

// The steps of a new connection. Each fails with the error text of the
// step, naming where it went; all of them end by `deadline`.

// The addresses of `peer`: from the pool's memory, or resolved on a thread
// of Asio's own, so that getaddrinfo never blocks a serving thread, and then
// kept for a while, as a name service cache would.
asio::awaitable<Result<std::vector<tcp::endpoint>>> Resolve(Pool& pool, const Origin& peer,
                                                            Clock::time_point deadline) {
  std::vector<tcp::endpoint> endpoints = pool.Resolved(peer.host, peer.port);
  if (!endpoints.empty()) co_return endpoints;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  Deadline resolving(resolver.get_executor(), [&resolver] { resolver.cancel(); });
  resolving.ArmAt(deadline);
  auto [ec, results] = co_await resolver.async_resolve(peer.host, std::to_string(peer.port), kUse);
  ec = AfterWait(ec, resolving.Disarm());
  if (ec) co_return Errorf("resolve %s: %s", peer.host, Reason(ec));
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  pool.KeepResolved(peer.host, peer.port, endpoints);
  co_return endpoints;
}

// A TCP connection to the first of `endpoints` that takes one.
asio::awaitable<Error> ConnectTcp(Connection& conn, const std::vector<tcp::endpoint>& endpoints,
                                  const std::string& where, Clock::time_point deadline) {
  conn.deadline.ArmAt(deadline);
  auto [ec, endpoint] = co_await asio::async_connect(conn.Lowest(), endpoints, kUse);
  ec = AfterWait(ec, conn.deadline.Disarm());
  if (ec) co_return Errorf("connect %s: %s", where, Reason(ec));
  boost::system::error_code ignored;
  conn.Lowest().set_option(tcp::no_delay(true), ignored);
  co_return Error();
}

// A tunnel to `origin` through the proxy `conn` is connected to (CONNECT).
asio::awaitable<Error> OpenTunnel(Connection& conn, const Proxy& proxy, const Origin& origin,
                                  std::size_t max_head_bytes, const std::string& where, Clock::time_point deadline) {
  std::string connect = "CONNECT " + HostPort(origin) + " HTTP/1.1\r\nHost: " + HostPort(origin) + "\r\n";
  if (!proxy.user.empty() || !proxy.password.empty()) {
    connect += "Proxy-Authorization: " + BasicCredentials(proxy) + "\r\n";
  }
  connect += "\r\n";
  std::string ignored_body;
  ResponseParser parser(&ignored_body, max_head_bytes);
  parser.skip(true);  // a tunnel's answer has no body
  conn.deadline.ArmAt(deadline);
  auto [ec, written] = co_await asio::async_write(conn.Lowest(), asio::buffer(connect), kUse);
  if (!ec) std::tie(ec, std::ignore) = co_await bhttp::async_read_header(conn.Lowest(), conn.buffer, parser, kUse);
  ec = AfterWait(ec, conn.deadline.Disarm());
  if (ec) co_return Errorf("%s: tunnel: %s", where, Reason(ec));
  const unsigned status = parser.head().result_int();
  if (status / 100 != 2) co_return Errorf("%s refused the tunnel: status %d", where, status);
  if (conn.buffer.size() != 0) co_return Errorf("%s: tunnel: bytes before the TLS handshake", where);
  co_return Error();
}

// TLS with `origin` over `conn`, its certificate checked against the trust
// store and its name, the last session with it resumed.
asio::awaitable<Error> StartTls(Connection& conn, asio::ssl::context& tls, Pool& pool, const Origin& origin,
                                Clock::time_point deadline) {
  auto& stream = conn.StartTls(tls);
  // OpenSSL checks the name (or address) itself, so that a mismatch is
  // reported as one ("hostname mismatch") rather than as an unspecified failure.
  X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
  if (IsIpLiteral(origin.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, origin.host.c_str());
  } else {
    SSL_set_tlsext_host_name(stream.native_handle(), origin.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, origin.host.c_str(), origin.host.size());
  }
  SSL_set_verify(stream.native_handle(), SSL_VERIFY_PEER, SSL_get_verify_callback(stream.native_handle()));
  conn.session_key = HostPort(origin);
  SSL_set_ex_data(stream.native_handle(), ConnectionSlot(), &conn);  // for KeepNewSession
  if (SSL_SESSION* kept = pool.Session(conn.session_key)) {
    // A copy, so that this connection's failure leaves the pool's resumable.
    SSL_SESSION* copy = SSL_SESSION_dup(kept);
    SSL_set_session(stream.native_handle(), copy);
    SSL_SESSION_free(copy);
  }
  conn.deadline.ArmAt(deadline);
  auto [ec, ignored] = co_await stream.async_handshake(kUse);
  ec = AfterWait(ec, conn.deadline.Disarm());
  if (ec) {
    const long verify = SSL_get_verify_result(stream.native_handle());
    const std::string reason = verify != X509_V_OK ? std::string(X509_verify_cert_error_string(verify)) : Reason(ec);
    co_return Errorf("TLS handshake with %s: %s", origin.host, reason);
  }
  co_return Error();
}

// The request's head: the target in absolute form for plain http through a
// proxy (which then gets the credentials), the caller's fields, the body's.
std::string RequestHead(const Url& url, const Request& request, const std::optional<Proxy>& proxy) {
  const Origin& origin = url.origin;
  const bool via_proxy = proxy && origin.scheme == "http";
  std::string head;
  head.reserve(256);
  head.append(request.method).append(" ");
  if (via_proxy) head.append("http://").append(HostPort(origin));
  head.append(url.target).append(" HTTP/1.1\r\nHost: ").append(HostField(origin)).append("\r\n");
  if (via_proxy && (!proxy->user.empty() || !proxy->password.empty())) {
    head.append("Proxy-Authorization: ").append(BasicCredentials(*proxy)).append("\r\n");
  }
  for (const auto& [name, value] : request.headers) head.append(name).append(": ").append(value).append("\r\n");
  if (!request.content_type.empty()) head.append("Content-Type: ").append(request.content_type).append("\r\n");
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

// The pool's key of a connection to `origin` through `proxy`.
std::string PoolKey(const Origin& origin, const std::optional<Proxy>& proxy) {
  std::string key = origin.scheme + "://" + HostPort(origin);
  if (proxy) key += " via " + HostPort(Origin{"http", proxy->host, proxy->port}) + " " + proxy->user;
  return key;
}

// A read of a head that failed as a connection the peer had closed fails.
bool ClosedByPeer(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

BRINMOOR_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<Result<std::unique_ptr<Connection>>> Client::Connect(const Url& url, const std::optional<Proxy>& proxy,
                                                                     Interrupt* interrupt) const {
  const Clock::time_point deadline = Clock::now() + options_.connect_timeout;
  const Origin& origin = url.origin;
  const Origin peer = proxy ? Origin{"http", proxy->host, proxy->port} : origin;
  const std::string where = (proxy ? "proxy " : "") + HostPort(peer);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Pool& pool = Pool::Of(executor);

  Result<std::vector<tcp::endpoint>> endpoints = co_await Resolve(pool, peer, deadline);
  if (!endpoints) co_return endpoints.error();
  if (Fired(interrupt)) co_return kInterrupted;
  auto conn = std::make_unique<Connection>(executor, MaxBuffered());
  const InterruptWatch watch(interrupt, conn.get(), interrupt ? &interrupt->conn_ : nullptr);
  if (Error err = co_await ConnectTcp(*conn, *endpoints, where, deadline)) co_return err;
  if (proxy && origin.scheme == "https") {
    if (Error err = co_await OpenTunnel(*conn, *proxy, origin, options_.max_head_bytes, where, deadline)) {
      co_return err;
    }
  }
  if (origin.scheme == "https") {
    AwaitTrustStore();
    if (Error err = co_await StartTls(*conn, tls_, pool, origin, deadline)) co_return err;
  }
  co_return conn;
}
BRINMOOR_COROUTINE_FRAME_WARNING_ON

// What came of a request on one connection: its answer or its error, and
// whether the connection, taken from the pool, turned out closed by the
// peer before any byte of an answer came (the request may go once more).
struct Client::Attempt {
  Result<std::unique_ptr<Response>> answer;
  bool stale = false;
};

asio::awaitable<Client::Attempt> Client::Ask(std::unique_ptr<Connection> conn, bool pooled, const Url& url,
                                             const std::string& head, const std::string& body, Clock::duration stall,
                                             Interrupt* interrupt) const {
  auto state = std::make_unique<Response::State>();
  state->max_idle_per_origin = options_.max_idle_per_origin;
  state->max_idle_time = options_.max_idle_time;
  state->conn = std::move(conn);
  Connection& c = *state->conn;
  InterruptWatch watch(interrupt, &c, interrupt ? &interrupt->conn_ : nullptr);
  const std::string where = HostPort(url.origin);

  c.deadline.Arm(stall);
  const std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(body)};
  auto [write_ec, written] = co_await c.Visit([&](auto& stream) { return asio::async_write(stream, out, kUse); });
  if (write_ec) {
    write_ec = AfterWait(write_ec, c.deadline.Disarm());
    c.Close();
    if (Fired(interrupt)) co_return Attempt{kInterrupted};
    co_return Attempt{Errorf("write to %s: %s", where, Reason(write_ec)), pooled};
  }
  bool interim = false;
  boost::system::error_code read_ec =
      co_await ReadFinalHead(c, &state->body, state->parser, options_.max_head_bytes, stall, interim);
  read_ec = AfterWait(read_ec, c.deadline.Disarm());
  if (read_ec) {
    c.Close();
    if (Fired(interrupt)) co_return Attempt{kInterrupted};
    const bool nothing_came = !interim && !state->parser->got_some() && c.buffer.size() == 0;
    if (read_ec == beast::error::timeout) co_return Attempt{Stalled("read from " + where + ": ", stall)};
    co_return Attempt{Errorf("read from %s: %s", where, Reason(read_ec)),
                      pooled && nothing_came && ClosedByPeer(read_ec)};
  }
  // The answer's body is read on the same connection: the Response watches it now.
  watch.Release();
  state->interrupt = interrupt;
  co_return Attempt{std::unique_ptr<Response>(new Response(std::move(state)))};
}

asio::awaitable<Result<std::unique_ptr<Response>>> Client::Send(const Url& url, const Request& request,
                                                                Clock::duration stall, Interrupt* interrupt) const {
  Result<std::optional<Proxy>> proxy = ProxyFor(options_.proxies, url.origin);
  if (!proxy) co_return proxy.error();
  const std::string head = RequestHead(url, request, *proxy);
  const std::string key = PoolKey(url.origin, *proxy);
  Pool& pool = Pool::Of(co_await asio::this_coro::executor);

  if (Fired(interrupt)) co_return kInterrupted;
  if (std::unique_ptr<Connection> pooled = pool.Take(key, options_.max_idle_time)) {
    Attempt attempt = co_await Ask(std::move(pooled), true, url, head, request.body, stall, interrupt);
    if (!attempt.stale) co_return std::move(attempt.answer);
    // The server closed the connection while it was idle, so the request
    // went unanswered: once more, on a new connection.
    if (Fired(interrupt)) co_return kInterrupted;
  }
  Result<std::unique_ptr<Connection>> made = co_await Connect(url, *proxy, interrupt);
  if (Fired(interrupt)) co_return kInterrupted;
  if (!made) co_return made.error();
  (*made)->key = key;
  Attempt attempt = co_await Ask(std::move(*made), false, url, head, request.body, stall, interrupt);
  co_return std::move(attempt.answer);
}

std::size_t IdleConnections(const asio::any_io_executor& executor) { return Pool::Of(executor).Idle(); }

}  // namespace brinmoor::net
