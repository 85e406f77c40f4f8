/*
 * Accepts connections, plain or over TLS, and plays scripted HTTP answers on them with chosen
 * timing and framing. Listen opens the socket and loads the certificate, then Start spawns the
 * accept loop, which gives each connection a coroutine of its own. There Run reads a request, has
 * the handler decide on an Answer and passes it to Play, which sends it whole or as a stream of
 * events. A false result from the writing methods travels back up to Run and ends the connection.
 * Framing and pacing are connection state, set anew for each request.
 */
#include "server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "reply.h"

namespace mock_gemini {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Makes each awaited operation give its error code as a value, so a client that goes away is an
// ordinary result and not an exception.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;
// Bounds the wait in Close for a client that does not answer the TLS shutdown.
constexpr auto kTlsShutdownWait = std::chrono::seconds(1);

// Where to cut an event in two: after the first byte of the multi-byte
// UTF-8 character nearest the middle, else in the middle.
std::size_t SplitPoint(std::string_view data) {
  const std::size_t mid = data.size() / 2;
  std::size_t best = std::string_view::npos;
  auto distance = [mid](std::size_t i) { return i > mid ? i - mid : mid - i; };
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Lead bytes of multi-byte characters start with the bits 11, continuation bytes with 10. In
    // "héy" (4 bytes, middle 2) the lead byte is at 1, so the cut is at 2 and each half holds one
    // byte of the "é". On a tie the earlier character stays.
    if ((static_cast<unsigned char>(data[i]) & 0xC0) == 0xC0 &&
        (best == std::string_view::npos || distance(i) < distance(best))) {
      best = i;
    }
  }
  if (best != std::string_view::npos) return best + 1;
  return mid == 0 ? 1 : mid;
}

// The size is in hex: 26 bytes are headed "1a". `data` must not be empty, since a frame of size 0
// is the last chunk and would end the body.
std::string ChunkFrame(std::string_view data) {
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string frame(size, static_cast<std::size_t>(n));
  frame += data;
  frame += "\r\n";
  return frame;
}

// An interim answer; 103 carries a hint, as servers send them.
std::string InterimHead(int status) {
  std::string head = brinmoor::Sprintf("HTTP/1.1 %d %s\r\n", status, ReasonPhrase(status));
  if (status == 103) head += "Link: </style.css>; rel=preload; as=style\r\n";
  head += "\r\n";
  return head;
}

// `fields` must be complete lines, each with its CRLF, because the next field is appended right
// behind them. The blank line is included, so a body can follow directly.
std::string Head(int status, std::string_view fields, bool keep_alive) {
  std::string head = brinmoor::Sprintf("HTTP/1.1 %d %s\r\n", status, ReasonPhrase(status));
  head += fields;
  head += "Server: mock-gemini\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// One connection: read a request, play its answer, repeat while the client
// keeps the connection alive.
template <class Stream>
class Connection {
 public:
  // On a plain connection `stream` and `socket` are the same object; over TLS `socket` is the
  // layer below `stream`. Bytes go through the stream, socket options and the close to the socket.
  Connection(Stream& stream, tcp::socket& socket, Handler& handler)
      : stream_(stream), socket_(socket), handler_(handler), timer_(socket.get_executor()) {}

  awaitable<void> Run() {
    // Lives across requests: a read may take in bytes of the next request, and the next parser
    // must find them here.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      // The header is read on its own so that a client waiting for "100 Continue" gets it before
      // the body is read.
      auto [ec, n] = co_await http::async_read_header(stream_, buffer, parser, kUse);
      if (ec) {
        // A client that just went away gets no answer. Other errors, such as a header over the
        // limit, get an empty 400.
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset) {
          co_await WriteAll(Head(400, "Content-Length: 0\r\n", false));
        }
        co_return;
      }
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        if (!co_await WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) co_return;
      }
      // A request without a body is complete after its header and needs no second read.
      if (!parser.is_done()) {
        std::tie(ec, n) = co_await http::async_read(stream_, buffer, parser, kUse);
        if (ec == http::error::body_limit) {
          std::string body = ErrorBody(413, "Request payload size exceeds the limit.");
          // The rest of the body is still unread, so the next request could not be found on this
          // connection: the answer announces the close.
          co_await WriteAll(Head(413, JsonFields(body.size()), false) + body);
          co_return;
        }
        if (ec) co_return;
      }
      // Gives the memory back before the answer is played, which can take long.
      if (buffer.size() == 0) buffer.shrink_to_fit();

      Request request = parser.release();
      // An HTTP/1.0 client (nginx's default upstream protocol) knows no
      // chunked framing: its stream ends with the connection.
      chunked_ = request.version() >= 11;
      // Must be read before `request` is emptied below.
      const bool keep_alive = request.keep_alive();
      Answer answer = handler_.Decide(request);
      request = {};  // thousands of streams: hold no bodies while playing
      if (!co_await Play(answer, keep_alive) || !keep_alive) break;
    }
    co_await Close();
  }

 private:
  static std::string JsonFields(std::size_t length) {
    return brinmoor::Sprintf("Content-Type: application/json; charset=UTF-8\r\nContent-Length: %d\r\n", length);
  }

  // Gives whether the connection is still usable.
  awaitable<bool> Play(const Answer& answer, bool keep_alive) {
    // Raw, Chunk and End read the script through this pointer, which holds as long as the Answer
    // in Run does. The writes Run makes itself use WriteAll, which does not need it.
    pacing_ = &answer.script;
    if (answer.drop) co_return false;
    co_await Sleep(answer.script.firstdelay_ms);
    for (int code : answer.script.interim) {
      if (!co_await Raw(InterimHead(code))) co_return false;
    }
    if (!answer.location.empty()) {
      const std::string fields =
          brinmoor::Sprintf("Location: %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n",
                            answer.location, answer.body.size());
      co_return co_await Raw(Head(answer.status, fields, keep_alive) + answer.body);
    }
    if (!answer.stream) {
      co_return co_await Raw(Head(answer.status, JsonFields(answer.body.size()) + answer.fields, keep_alive) +
                             answer.body);
    }
    // A 204 has no body; a stream that ends with the connection has no framing.
    const bool body = answer.status != 204;
    // Without chunks only the close marks the end of the body. The head then says "Connection:
    // close", and the return value below is false even when every event was sent. A 204 has no
    // body to mark, so its connection can stay open.
    chunked_ = chunked_ && !answer.script.close;
    const std::string head = Head(answer.status,
                                  "Content-Type: " + answer.script.type + "\r\nCache-Control: no-cache\r\n" +
                                      (chunked_ && body ? "Transfer-Encoding: chunked\r\n" : ""),
                                  keep_alive && (chunked_ || !body));
    if (!co_await Raw(head)) co_return false;
    if (!body) co_return true;
    co_return co_await PlayEvents(answer) && chunked_;
  }

  awaitable<bool> PlayEvents(const Answer& answer) {
    const Script& script = answer.script;
    // Ends the body before any event: with chunked framing the client gets the last chunk alone.
    if (script.nochunk) co_return co_await End();
    if (!script.blockprompt.empty()) {
      if (!co_await Chunk(Event(BlockedPromptJson(script, script.blockprompt, answer.ids), script.sep)))
        co_return false;
      co_return co_await End();
    }
    std::vector<std::vector<std::string>> texts = ChunkTexts(script);
    const int count = static_cast<int>(texts.size());
    // Endless: the chunks over and over, none of them the last, until the
    // client goes away.
    for (int i = 0; i < count || script.endless; ++i) {
      auto& parts = texts[static_cast<std::size_t>(i % count)];
      if (i > 0) co_await Sleep(script.delay_ms);
      // Set after the sleep and right before the write, so the time is that of sending.
      if (script.stamp) parts[0] = std::to_string(NowMicros()) + " ";
      // Keeps `i` short of the last index, `of` - 1: chunk 0 counts as one of 2, chunk 1 as one of
      // 3.
      const int of = script.endless ? i + 2 : count;
      if (!co_await Chunk(Event(ChunkJson(script, parts, i, of, answer.ids), script.sep))) {
        // `i` is also the number of chunks written in full before this one failed.
        handler_.StreamClosed(i);
        co_return false;
      }
      // Frees the texts as they are sent; an endless stream comes back to them.
      if (!script.endless) parts = {};
      // What follows happens once, behind the first chunk, and in this order. A malformed event
      // lets the stream go on, while the error event, the endless extension and the cut each end
      // it, so the first of these that is set wins.
      if (i > 0) continue;
      co_await Sleep(script.stall_ms);
      if (script.malformed) {
        co_await Sleep(script.delay_ms);
        if (!co_await Chunk(Event(kMalformedData, script.sep))) co_return false;
      }
      if (script.errorevent) {
        co_await Sleep(script.delay_ms);
        if (!co_await Chunk(Event(ErrorEventData(answer.echoed_key), script.sep))) co_return false;
        co_return co_await End();
      }
      if (script.endlessext && chunked_) {
        co_await Sleep(script.delay_ms);
        // Written past Chunk, which would wrap it in a frame. The size line promises five bytes,
        // but the extension behind ';' gets no line end, so the client never reaches them.
        if (!co_await WriteAll("5;x=")) co_return false;
        co_return co_await Endless();
      }
      if (script.cut) {
        Reset();
        co_return false;
      }
    }
    co_return co_await End();
  }

  // Writes all of `bytes` or gives false. It holds only a view, so callers must await it in the
  // same expression that builds a temporary string.
  awaitable<bool> WriteAll(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kUse);
    co_return !ec;
  }

  // Zero and below return at once. The one timer is enough because a connection runs its steps one
  // after another.
  awaitable<void> Sleep(int ms) {
    if (ms <= 0) co_return;
    timer_.expires_after(std::chrono::milliseconds(ms));
    co_await timer_.async_wait(kUse);
  }

  // Bytes as they are, one at a time when dripping.
  awaitable<bool> Raw(std::string_view bytes) {
    if (pacing_->drip_ms < 0) co_return co_await WriteAll(bytes);
    for (char c : bytes) {
      if (!co_await WriteAll(std::string_view(&c, 1))) co_return false;
      co_await Sleep(pacing_->drip_ms);
    }
    co_return true;
  }

  // Body bytes, one frame per write: a frame per byte when dripping, two
  // frames when splitting.
  awaitable<bool> Chunk(std::string_view data) {
    // Dripping goes before splitting. "ab" goes out as the frames "1\r\na\r\n" and "1\r\nb\r\n",
    // so the client has to join events across chunks as well as across reads.
    if (pacing_->drip_ms >= 0) {
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (!co_await WriteAll(Frame(data.substr(i, 1)))) co_return false;
        co_await Sleep(pacing_->drip_ms);
      }
      co_return true;
    }
    if (pacing_->split_ms >= 0 && data.size() > 1) {
      const std::size_t at = SplitPoint(data);
      if (!co_await WriteAll(Frame(data.substr(0, at)))) co_return false;
      co_await Sleep(pacing_->split_ms);
      co_return co_await WriteAll(Frame(data.substr(at)));
    }
    co_return co_await WriteAll(Frame(data));
  }

  std::string Frame(std::string_view data) const { return chunked_ ? ChunkFrame(data) : std::string(data); }

  // The last chunk, its trailer section, and what the script sends unasked
  // behind it.
  awaitable<bool> End() {
    // Without chunks there is nothing to send here: the caller closes the connection, and that is
    // the end.
    if (!chunked_) co_return true;
    const Script& script = *pacing_;
    if (script.endlesstrailer) {
      if (!co_await WriteAll("0\r\nx-endless: ")) co_return false;
      co_return co_await Endless();
    }
    if (script.trailers > 0) {
      // Only the size line of the last chunk. The trailer section stays open until the blank line
      // written after the loop.
      if (!co_await WriteAll("0\r\n")) co_return false;
      constexpr int kFieldsPerWrite = 4096;
      // Sent in batches so that a large count does not build one huge string: 5000 fields go out
      // as 4096 and then 904.
      for (int i = 0; i < script.trailers; i += kFieldsPerWrite) {
        std::string fields;
        for (int j = i; j < std::min(script.trailers, i + kFieldsPerWrite); ++j) {
          fields += "x-trailer-" + std::to_string(j) + ": t\r\n";
        }
        if (!co_await WriteAll(fields)) co_return false;
      }
      co_return co_await WriteAll("\r\n");
    }
    if (script.after.empty()) co_return co_await Raw("0\r\n\r\n");
    // Corked, the end and the bytes behind it reach the client together, yet
    // as two writes: over TLS, two records.
    Cork(true);
    bool ok = co_await WriteAll("0\r\n\r\n");
    if (ok) ok = co_await WriteAll(script.after);
    // Uncorked even after a failed write, as held-back bytes would otherwise wait in the kernel.
    Cork(false);
    co_return ok;
  }

  // Bytes without end, until the client goes away; gives false then.
  awaitable<bool> Endless() {
    // Each write is awaited, so a client that stops reading holds the loop up instead of filling
    // memory.
    const std::string block(16 * 1024, 'a');
    while (co_await WriteAll(block)) {}
    co_return false;
  }

  void Cork(bool on) {
    const int value = on ? 1 : 0;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // An abortive close: the peer sees a reset, not an end of stream.
  void Reset() {
    boost::system::error_code ignored;
    // With a linger time of zero, close drops unsent data and sends a reset. The option must be
    // set before the close.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

  awaitable<void> Close() {
    boost::system::error_code ignored;
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      // After Reset the socket is closed already and there is no one to shut TLS down with.
      if (socket_.is_open()) {
        using namespace asio::experimental::awaitable_operators;
        timer_.expires_after(kTlsShutdownWait);
        // Whichever ends first cancels the other. A failed shutdown also counts as an end, since
        // errors come as values here.
        co_await (stream_.async_shutdown(kUse) || timer_.async_wait(kUse));
      }
    }
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  Stream& stream_;
  tcp::socket& socket_;
  Handler& handler_;
  asio::steady_timer timer_;
  // Null until the first Play.
  const Script* pacing_ = nullptr;
  // Set by Run from the request's HTTP version, then switched off by Play for a script with
  // `close`.
  bool chunked_ = true;
};

// Takes the socket by value: the coroutine owns it, and the references inside Connection hold
// until Run is done.
awaitable<void> ServePlain(tcp::socket socket, Handler& handler) {
  Connection<tcp::socket> connection(socket, socket, handler);
  co_await connection.Run();
}

awaitable<void> ServeTls(tcp::socket socket, asio::ssl::context& tls, Handler& handler) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
  // No HTTP answer is possible without a session; leaving destroys the stream, which closes the
  // socket.
  if (ec) co_return;
  Connection<asio::ssl::stream<tcp::socket>> connection(stream, stream.next_layer(), handler);
  co_await connection.Run();
}

// Called when a spawned coroutine ends, with null if it ended normally. Logging a standard
// exception here keeps one failed connection from stopping the io_context and with it the others.
void ReportFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "mock-gemini: connection failed: %s\n", ex.what());
  }
}

// Offers only HTTP/1.1 to clients that negotiate the protocol.
int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  // ALPN lists put a length byte before each name, here 8 for "http/1.1". The array is static
  // because OpenSSL may read the chosen name from it after the callback returns.
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // The handshake goes on with no protocol agreed, so a client that offers only others is still
    // answered in HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Server::Server(asio::io_context& io, Handler& handler) : io_(io), handler_(handler), acceptor_(io) {}

// Must succeed before Start and port are called. Without both files the server speaks plain HTTP.
brinmoor::Error Server::Listen(const std::string& host, std::uint16_t port, const std::string& cert_file,
                               const std::string& key_file) {
  if (!cert_file.empty() || !key_file.empty()) {
    if (cert_file.empty() || key_file.empty()) return brinmoor::Error("TLS needs both --cert and --key");
    // These calls throw on failure; the catch turns that into an Error like the other ones here.
    try {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3);
      tls_->use_certificate_chain_file(cert_file);
      tls_->use_private_key_file(key_file, asio::ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(tls_->native_handle(), SelectHttp11, nullptr);
    } catch (const boost::system::system_error& e) {
      return brinmoor::Errorf("loading certificate %q and key %q: %s", cert_file, key_file, std::string(e.what()));
    }
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return brinmoor::Errorf("bad listen address %q: %s", host, ec.message());
  tcp::endpoint endpoint(address, port);
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if those before it succeeded, so `ec` keeps the first failure. Address
  // reuse has to be set before the bind to count for it.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return brinmoor::Errorf("listen on %s:%d: %s", host, port, ec.message());
  return {};
}

// Asks the socket and not the argument of Listen, so after a listen on port 0 it gives the port
// the system chose.
std::uint16_t Server::port() const { return acceptor_.local_endpoint().port(); }

// Returns at once; connections are taken while the io_context runs. The coroutine uses this
// Server, which must outlive it.
void Server::Start() { asio::co_spawn(io_, Accept(), ReportFailure); }

awaitable<void> Server::Accept() {
  asio::steady_timer backoff(io_);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kUse);
    // The acceptor was closed or cancelled, which is the way out of this loop.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: let some connections end first.
      backoff.expires_after(std::chrono::milliseconds(20));
      co_await backoff.async_wait(kUse);
      continue;
    }
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm, so a small write need not wait for the client to acknowledge
    // the one before it. Dripped bytes and split events would otherwise be merged and lose their
    // spacing.
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_) {
      asio::co_spawn(io_, ServeTls(std::move(socket), *tls_, handler_), ReportFailure);
    } else {
      asio::co_spawn(io_, ServePlain(std::move(socket), handler_), ReportFailure);
    }
  }
}

}  // namespace mock_gemini
