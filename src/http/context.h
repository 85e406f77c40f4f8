// Context: one request and its answer, handed down the middleware chain to the
// route's handler. It reads the request (decoded path, raw query, path
// parameters, client address, headers) and builds the answer: either a whole
// body (Data, String, JSON), sent with its Content-Length when the handler
// returns, or a stream (Write, Flush), sent at once in chunks.
//
// Threads: a Context belongs to its connection's strand; call it only from the
// coroutine it was handed to (or anything running on Executor()).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"

namespace brinmoor::http {

namespace asio = boost::asio;

class Transport;

// The room of a chunk's size line ("<hex>\r\n").
inline constexpr std::size_t kChunkSizeLineBytes = 20;

class Context {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Params = std::vector<std::pair<std::string, std::string>>;

  // `path` is the percent-decoded path of the request target, `raw_query` its
  // query as received (without "?"). The transport must outlive the Context.
  Context(Request request, std::string path, std::string raw_query, std::string client_ip, Transport& transport);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- the request ----
  const Request& Req() const { return request_; }
  std::string_view Method() const;                   // as received: "GET", "POST" ...
  const std::string& Path() const { return path_; }  // decoded, not cleaned
  const std::string& RawQuery() const { return raw_query_; }
  // The path parameter `name` (":agentID" is "agentID", "*filepath" is
  // "filepath"); empty when the route has none of that name.
  std::string_view Param(std::string_view name) const;
  const Params& AllParams() const { return params_; }
  // The client address: the peer, or a forwarded address when the peer is a
  // trusted proxy (see client_ip.h). Empty when it cannot be told.
  const std::string& ClientIP() const { return client_ip_; }
  // The first value of request header `name` (any letter case); empty when absent.
  std::string_view GetHeader(std::string_view name) const;
  const std::string& Body() const { return request_.body(); }
  bool IsHead() const;

  // ---- the answer ----
  // Sets the status; no effect once Written().
  void Status(int code);
  // The status at this moment: 200 when none was set.
  int StatusCode() const { return status_ == 0 ? 200 : status_; }
  // Sets a response header, replacing earlier values; an empty value removes it.
  void Header(std::string_view name, std::string_view value);
  boost::beast::http::fields& ResponseHeader() { return response_header_; }
  // True once an answer has begun (Data, String, JSON, Write or Flush): the
  // status is fixed from then on.
  bool Written() const { return written_; }
  // True once the status line and headers are on the wire.
  bool HeadSent() const { return head_sent_; }

  // Whole-body answers: set the status (unless Written()), the Content-Type
  // (unless one is set already) and append `bytes` to the body, which is sent
  // with its Content-Length when the handler returns. After a stream has
  // begun, the bytes go out as one more chunk at the end.
  void Data(int code, std::string_view content_type, std::string_view bytes);
  // Data for bytes that stay alive and unchanged until the answer has been
  // sent (a compiled-in file): they go out from where they are, uncopied.
  void DataStatic(int code, std::string_view content_type, std::string_view bytes);
  // Data for bytes the answer may keep: taken over rather than copied.
  void DataOwned(int code, std::string_view content_type, std::string bytes);
  // Data with "text/plain; charset=utf-8".
  void String(int code, std::string_view text);
  // Data with "application/json; charset=utf-8"; `encoded` is JSON already.
  void JSON(int code, std::string_view encoded);

  // Streaming: sends the status line and headers (chunked transfer coding,
  // no Content-Length) if not sent yet, then `bytes` as one chunk. A HEAD
  // request gets the head alone once the answer ends, with the length of
  // the body that GET gets (nothing is sent before). Gives the write's
  // failure; after a failure every later write fails too.
  asio::awaitable<Error> Write(std::string_view bytes);
  // Write without suspending, as far as the transport takes the bytes at
  // once (the same bytes on the wire as Write's). True when that was all:
  // `err` is then what Write would give. False: the rest (or, before the
  // head is out, all of it) is left for WriteRest, which the caller awaits
  // before any other write, with `bytes` alive and unchanged until then.
  bool TryWrite(std::string_view bytes, Error& err);
  asio::awaitable<Error> WriteRest();
  // Sends the head if not sent yet. Writes are not buffered, so there is
  // nothing else to push.
  asio::awaitable<Error> Flush();
  // Write(bytes) and the end of the answer at once: the bytes on the wire are
  // those of Write(bytes) followed by the handler's return (head, one chunk,
  // the last chunk), gathered into a single write when nothing has gone out
  // yet. For an answer made whole before it is sent that still goes out as a
  // stream (no length announced). Nothing may be written after it.
  asio::awaitable<Error> WriteLast(std::string_view bytes);

  // Private errors, shown by the access log ("Error #01: ...").
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // Bytes of answer body sent or queued so far.
  std::size_t BodySize() const { return body_size_; }
  // The connection's strand: wake the handler from other threads through it.
  asio::any_io_executor Executor() const;
  // A client that closes the connection while the answer is being made
  // (a long stream) is told at once through `on_close` (transport.h).
  void WatchClientClose(std::function<void()> on_close);
  // Ends that watch; only while nothing else is awaited on the connection.
  void StopWatchingClient();

  // ---- framework side ----
  void SetParams(Params params) { params_ = std::move(params); }
  // Sends whatever of the answer is still pending: the head and whole body,
  // or the last chunks of a stream. Idempotent; failures become private errors.
  asio::awaitable<void> FinishAnswer();
  // Marks the connection as gone: nothing more is sent.
  void MarkBroken() { broken_ = true; }
  // True when the connection must be closed after this answer.
  bool CloseAfter() const { return close_after_ || broken_; }

 private:
  // Appends the status line and headers, with the blank line after them, to `head`.
  void SerializeHead(bool chunked, std::optional<std::size_t> content_length, std::string& head) const;
  // A server that is stopping closes each connection after its answer, and says so in the head.
  void CloseIfStopping();
  // Fixes the framing of a stream (chunks, or raw bytes up to the close for
  // HTTP/1.0) and marks the head as sent.
  void BeginStream();
  // Starts the stream: the head, then `first` as its first block and, with
  // `last`, the stream's end, all in one write.
  asio::awaitable<Error> SendHead(std::string_view first = {}, bool last = false);
  asio::awaitable<Error> SendChunk(std::string_view bytes);
  asio::awaitable<Error> Send(std::span<const asio::const_buffer> buffers);
  // The buffers of `bytes` as one block of the stream (chunk framing around
  // them when chunked) into `unsent_`.
  void FrameBlock(std::string_view bytes);

  Request request_;
  std::string path_;
  std::string raw_query_;
  std::string client_ip_;
  Params params_;
  Transport& transport_;

  int status_ = 0;
  boost::beast::http::fields response_header_;
  // Sets the status and Content-Type of a whole-body answer.
  void BeginData(int code, std::string_view content_type);
  // The whole body queued so far: `static_body_` until more is added to it,
  // then `pending_body_`.
  std::string_view PendingBody() const { return static_body_.empty() ? std::string_view(pending_body_) : static_body_; }
  // Gives the queued body and leaves none.
  std::string TakePendingBody();

  std::string pending_body_;
  std::string_view static_body_;
  bool written_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;  // head sent for a stream
  bool finished_ = false;
  bool broken_ = false;
  bool close_after_ = false;
  Error write_error_;
  std::size_t body_size_ = 0;
  // A HEAD answer's body written by a streaming handler: counted for its
  // Content-Length, never sent.
  std::size_t head_only_length_ = 0;
  std::vector<std::string> errors_;

  // The block TryWrite left to WriteRest: its buffers from `first` on, or,
  // when `whole`, the bytes to be written as by Write.
  struct Unsent {
    std::array<asio::const_buffer, 3> buffers;
    std::size_t first = 0;
    std::size_t count = 0;
    char size_line[kChunkSizeLineBytes];
    bool whole = false;
    std::string_view bytes;
  };
  Unsent unsent_;
};

// A route's handler. The Context outlives the returned coroutine.
using Handler = std::function<asio::awaitable<void>(Context&)>;

class Next;
// A layer around the handler: does its work, calls `next()` to run the rest
// of the chain, and does more work after it.
using Middleware = std::function<asio::awaitable<void>(Context&, Next)>;

// The layers in installation order around one handler.
struct Chain {
  std::vector<Middleware> layers;
  Handler handler;
};

// Runs the rest of a chain; given to each layer. Cheap to copy.
class Next {
 public:
  asio::awaitable<void> operator()() const;

 private:
  friend asio::awaitable<void> RunChain(const Chain& chain, Context& c);
  Next(const Chain* chain, Context* c, std::size_t index) : chain_(chain), c_(c), index_(index) {}
  const Chain* chain_;
  Context* c_;
  std::size_t index_;
};

// Runs every layer and then the handler; the answer is sent as soon as the
// handler returns (so the layers see its write failures). `chain` outlives it.
asio::awaitable<void> RunChain(const Chain& chain, Context& c);

}  // namespace brinmoor::http
