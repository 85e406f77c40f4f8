/*
 * Builds the answer to one request and sends it through the Transport. Bodies queued by Data,
 * DataStatic or DataOwned wait in memory until FinishAnswer sends them with a Content-Length;
 * Write, WriteLast and Flush instead start a stream (except for HEAD), chunked from HTTP/1.1 on
 * and ended by the close before that. The flags head_sent_, broken_ and finished_ carry the state
 * between calls: the head goes out once, and a failed send stops later ones. A TryWrite that
 * returns false must be followed by WriteRest before more is written. Next and RunChain run the
 * layers around the handler and finish the answer after it.
 */
#include "http/context.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include <boost/beast/http/status.hpp>

#include "http/transport.h"

namespace brinmoor::http {

namespace bhttp = boost::beast::http;

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", made once a second per thread.
std::string_view DateHeaderValue() {
  // The returned view points into this thread's buffer, which a call in a later second overwrites,
  // so callers copy it at once.
  thread_local time_t cached_second = -1;
  thread_local char text[40];
  const time_t now = std::time(nullptr);
  if (now != cached_second) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return text;
}

// With 1xx, 204 and 304 HTTP allows no body, so FinishAnswer leaves out both the body and its
// Content-Length.
bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// Room for a usual head, so that it is made without growing.
constexpr std::size_t kHeadReserve = 256;

// Twenty digits hold the largest 64-bit value, 18446744073709551615, so the conversion cannot run
// out of room.
void AppendDecimal(std::string& out, std::uint64_t v) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A chunk's size line ("<hex>\r\n") into `out`; gives its length.
constexpr std::size_t kChunkSizeLine = kChunkSizeLineBytes;
std::size_t ChunkSizeLine(std::size_t size, char (&out)[kChunkSizeLine]) {
  // Two bytes are held back for the line end. A size of 300 gives "12c\r\n" and the length 5.
  const auto end = std::to_chars(out, out + kChunkSizeLine - 2, size, 16).ptr;
  end[0] = '\r';
  end[1] = '\n';
  return static_cast<std::size_t>(end + 2 - out);
}

}  // namespace

// The keep-alive question is put to request_, since the parameter has been moved from by then;
// request_ must therefore be initialized before close_after_.
Context::Context(Request request, std::string path, std::string raw_query, std::string client_ip, Transport& transport)
    : request_(std::move(request)),
      path_(std::move(path)),
      raw_query_(std::move(raw_query)),
      client_ip_(std::move(client_ip)),
      transport_(transport),
      close_after_(!request_.keep_alive()) {}

std::string_view Context::Method() const { return request_.method_string(); }

// The first match wins. An absent parameter and one with an empty value both give an empty view.
std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

// Names match without regard to case. The view points into request_ and lives no longer than it.
std::string_view Context::GetHeader(std::string_view name) const {
  auto it = request_.find(name);
  return it == request_.end() ? std::string_view() : std::string_view(it->value());
}

bool Context::IsHead() const { return request_.method() == bhttp::verb::head; }

void Context::Status(int code) {
  // Once an answer has begun its status is fixed, so a second Data call adds its bytes under the
  // first call's code.
  if (!written_) status_ = code;
}

// An empty value removes the field, and set replaces earlier fields of the same name. Changes made
// after SerializeHead has run do not reach the client.
void Context::Header(std::string_view name, std::string_view value) {
  if (value.empty()) {
    response_header_.erase(name);
  } else {
    response_header_.set(name, value);
  }
}

void Context::BeginData(int code, std::string_view content_type) {
  Status(code);
  // A Content-Type set through Header beforehand wins over the one that comes with the data.
  if (response_header_.find(bhttp::field::content_type) == response_header_.end()) {
    response_header_.set(bhttp::field::content_type, content_type);
  }
  written_ = true;
}

void Context::Data(int code, std::string_view content_type, std::string_view bytes) {
  BeginData(code, content_type);
  // A body held as a view is copied into pending_body_ first, so that the order holds:
  // DataStatic("ab") and then Data("cd") leave "abcd".
  if (!static_body_.empty()) pending_body_.assign(std::exchange(static_body_, {}));
  pending_body_.append(bytes);
  body_size_ += bytes.size();
}

// Keeps a view and copies nothing when no body is queued, so the bytes must stay valid until the
// answer is sent. With a body already queued they are appended to it as a copy.
void Context::DataStatic(int code, std::string_view content_type, std::string_view bytes) {
  if (!PendingBody().empty()) {
    Data(code, content_type, bytes);
    return;
  }
  BeginData(code, content_type);
  static_body_ = bytes;
  body_size_ += bytes.size();
}

void Context::DataOwned(int code, std::string_view content_type, std::string bytes) {
  if (!PendingBody().empty()) {
    Data(code, content_type, bytes);
    return;
  }
  BeginData(code, content_type);
  // The size is taken before the move, which leaves `bytes` without its content.
  body_size_ += bytes.size();
  pending_body_ = std::move(bytes);
}

// Empties the queue and gives the caller its own string, which can then stay alive across an
// awaited send.
std::string Context::TakePendingBody() {
  if (!static_body_.empty()) return std::string(std::exchange(static_body_, {}));
  return std::exchange(pending_body_, {});
}

void Context::String(int code, std::string_view text) { Data(code, "text/plain; charset=utf-8", text); }

void Context::JSON(int code, std::string_view encoded) { Data(code, "application/json; charset=utf-8", encoded); }

asio::any_io_executor Context::Executor() const { return transport_.Executor(); }

void Context::WatchClientClose(std::function<void()> on_close) { transport_.WatchPeerClose(std::move(on_close)); }

void Context::StopWatchingClient() { transport_.StopWatchingPeer(); }

// Appends the complete head, blank line included. close_after_ must be settled before this call,
// because the Connection field is written from it; a raw HTTP/1.0 stream passes neither chunked
// nor a length.
void Context::SerializeHead(bool chunked, std::optional<std::size_t> content_length, std::string& head) const {
  const int code = StatusCode();
  const auto number = static_cast<std::uint64_t>(code < 0 ? 0 : code);
  head.append("HTTP/1.1 ");
  AppendDecimal(head, number);
  head.push_back(' ');
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  // Beast's text for a code it does not know. Status 299, for example, gives "HTTP/1.1 299 status
  // code 299".
  if (reason == "<unknown-status>") {
    head.append("status code ");
    AppendDecimal(head, number);
  } else {
    head.append(reason);
  }
  head.append(kCrlf);
  bool has_date = false;
  for (const auto& field : response_header_) {
    if (field.name() == bhttp::field::date) has_date = true;
    head.append(field.name_string()).append(": ").append(field.value()).append(kCrlf);
  }
  if (!has_date) head.append("Date: ").append(DateHeaderValue()).append(kCrlf);
  if (chunked) head.append("Transfer-Encoding: chunked\r\n");
  if (content_length) {
    head.append("Content-Length: ");
    AppendDecimal(head, *content_length);
    head.append(kCrlf);
  }
  if (close_after_) {
    head.append("Connection: close\r\n");
  } else if (request_.version() < 11) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append(kCrlf);
}

asio::awaitable<Error> Context::Send(std::span<const asio::const_buffer> buffers) {
  // After a failure part of the answer may be missing, so nothing more may follow it. Later calls
  // get the first error again, or a general one if none was stored.
  if (broken_) co_return write_error_ ? write_error_ : Error("write on a closed connection");
  Error err = co_await transport_.Send(buffers);
  if (err) {
    broken_ = true;
    write_error_ = err;
  }
  co_return err;
}

// Runs before the head is made, so that a client is told of the close when the server is stopping.
void Context::CloseIfStopping() {
  if (!close_after_ && transport_.Closing()) close_after_ = true;
}

void Context::BeginStream() {
  // HTTP/1.0 has no chunks: the stream is the raw bytes up to the close.
  chunked_ = request_.version() >= 11;
  if (!chunked_) close_after_ = true;
  head_sent_ = true;
}

// Sends the head, the first bytes and, with `last`, the end of the body in one call. The five
// buffers are the most it needs: head, size line, bytes, line end and last chunk. `head` and
// `size` live in this coroutine's frame, so the buffers stay valid until the send ends.
asio::awaitable<Error> Context::SendHead(std::string_view first, bool last) {
  CloseIfStopping();
  BeginStream();
  std::string head;
  head.reserve(kHeadReserve);
  SerializeHead(chunked_, std::nullopt, head);
  char size[kChunkSizeLine];
  std::array<asio::const_buffer, 5> buffers;
  std::size_t n = 0;
  buffers[n++] = asio::buffer(head);
  if (!IsHead()) {
    // An empty chunk would read as the end of the body, so empty `first` adds nothing.
    if (!first.empty()) {
      if (chunked_) buffers[n++] = asio::buffer(size, ChunkSizeLine(first.size(), size));
      buffers[n++] = asio::buffer(first);
      if (chunked_) buffers[n++] = asio::buffer(kCrlf);
    }
    if (last && chunked_) buffers[n++] = asio::buffer(kLastChunk);
  }
  co_return co_await Send(std::span(buffers.data(), n));
}

asio::awaitable<Error> Context::SendChunk(std::string_view bytes) {
  // A chunk of size 0 would end the body early, and HEAD gets no body at all.
  if (bytes.empty() || IsHead()) co_return Error();
  if (!chunked_) {
    const asio::const_buffer raw[] = {asio::buffer(bytes)};
    co_return co_await Send(raw);
  }
  char size[kChunkSizeLine];
  const asio::const_buffer chunk[] = {asio::buffer(size, ChunkSizeLine(bytes.size(), size)), asio::buffer(bytes),
                                      asio::buffer(kCrlf)};
  co_return co_await Send(chunk);
}

asio::awaitable<Error> Context::Write(std::string_view bytes) {
  written_ = true;
  if (IsHead() && !head_sent_) {
    // The answer to HEAD is the head alone, with the length of the body
    // that GET gets: the body is counted now and the head sent at the end.
    body_size_ += bytes.size();
    head_only_length_ += bytes.size();
    co_return Error();
  }
  // With nothing queued, the head and the first bytes share one send.
  if (!head_sent_ && PendingBody().empty()) {
    body_size_ += bytes.size();
    co_return co_await SendHead(bytes, /*last=*/false);
  }
  if (!head_sent_) {
    if (Error err = co_await SendHead()) co_return err;
  }
  // The queued body goes out ahead of the new bytes. Its size was added to body_size_ when it was
  // queued, so it is not counted again.
  if (!PendingBody().empty()) {
    const std::string pending = TakePendingBody();
    if (Error err = co_await SendChunk(pending)) co_return err;
  }
  body_size_ += bytes.size();
  co_return co_await SendChunk(bytes);
}

// Lays out one block in unsent_ without copying `bytes`. The size line is kept there too, not on
// the stack, because WriteRest may still send from it after TryWrite has returned.
void Context::FrameBlock(std::string_view bytes) {
  Unsent& u = unsent_;
  u.whole = false;
  u.first = 0;
  u.count = 0;
  if (chunked_) u.buffers[u.count++] = asio::buffer(u.size_line, ChunkSizeLine(bytes.size(), u.size_line));
  u.buffers[u.count++] = asio::buffer(bytes);
  if (chunked_) u.buffers[u.count++] = asio::buffer(kCrlf);
}

// True means that nothing is left to do, either because all went out or because `err` is set.
// False means that WriteRest must be awaited, with `bytes` still valid until it ends.
bool Context::TryWrite(std::string_view bytes, Error& err) {
  err = Error();
  if (!head_sent_ || IsHead() || !PendingBody().empty()) {
    // The head or a queued body goes first: Write's way, awaited.
    unsent_.whole = true;
    unsent_.bytes = bytes;
    return false;
  }
  written_ = true;
  body_size_ += bytes.size();
  if (bytes.empty()) return true;
  if (broken_) {
    err = write_error_ ? write_error_ : Error("write on a closed connection");
    return true;
  }
  FrameBlock(bytes);
  Unsent& u = unsent_;
  std::size_t sent = transport_.TrySend(std::span(u.buffers.data(), u.count), err);
  if (err) {
    broken_ = true;
    write_error_ = err;
    return true;
  }
  while (u.first < u.count && sent >= u.buffers[u.first].size()) sent -= u.buffers[u.first++].size();
  // Buffers sent in full have been passed over; the one cut short is moved forward. For 10 bytes
  // the buffers hold 3, 10 and 2 bytes; if 8 were sent, the size line is done and 5 bytes of the
  // data plus the line end remain.
  if (u.first < u.count) u.buffers[u.first] += sent;
  return u.first == u.count;
}

asio::awaitable<Error> Context::WriteRest() {
  if (unsent_.whole) {
    unsent_.whole = false;
    const std::string_view bytes = std::exchange(unsent_.bytes, {});
    co_return co_await Write(bytes);
  }
  const std::span<const asio::const_buffer> rest(unsent_.buffers.data() + unsent_.first, unsent_.count - unsent_.first);
  // Marked as sent before the await, so that a repeated call finds nothing left. The span still
  // points into unsent_, which must not be framed anew until this send ends.
  unsent_.first = unsent_.count;
  if (rest.empty()) co_return broken_ ? write_error_ : Error();
  co_return co_await Send(rest);
}

asio::awaitable<Error> Context::Flush() {
  written_ = true;
  if (IsHead() && !head_sent_) co_return Error();  // the head goes with its length, at the end
  // Sending the head now commits the answer to a stream, as its length is not known yet.
  if (!head_sent_) co_return co_await SendHead();
  co_return broken_ ? write_error_ : Error();
}

asio::awaitable<Error> Context::WriteLast(std::string_view bytes) {
  if (head_sent_ || broken_ || !PendingBody().empty() || finished_ || IsHead()) {
    // Part of the answer is out or queued ahead of these bytes (or, for
    // HEAD, only counted): one by one.
    Error err = co_await Write(bytes);
    if (!err) co_await FinishAnswer();
    co_return err;
  }
  written_ = true;
  // Set before the send, so that the FinishAnswer which follows the handler adds no second end.
  // For "hello" the body goes out as "5\r\nhello\r\n0\r\n\r\n" behind the head.
  finished_ = true;
  body_size_ += bytes.size();
  co_return co_await SendHead(bytes, /*last=*/true);
}

// Completes whatever the handler left open; a repeated call, or one after a failed send, does
// nothing.
asio::awaitable<void> Context::FinishAnswer() {
  if (finished_ || broken_) co_return;
  finished_ = true;
  Error err;
  if (!head_sent_) {
    head_sent_ = true;
    CloseIfStopping();
    const bool body = BodyAllowed(StatusCode());
    std::string head;
    head.reserve(kHeadReserve);
    const std::string_view pending = PendingBody();
    // For HEAD the length joins what was queued and what Write merely counted: 5 bytes queued and
    // 7 written give 12.
    SerializeHead(false, body ? std::optional<std::size_t>(pending.size() + head_only_length_) : std::nullopt, head);
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(pending)};
    err = co_await Send(std::span(buffers.data(), body && !IsHead() ? 2 : 1));
  } else if (!IsHead()) {
    if (!PendingBody().empty()) {
      const std::string pending = TakePendingBody();
      err = co_await SendChunk(pending);
    }
    // A stream without chunks needs no end mark, since BeginStream has set the connection to close
    // after it.
    if (!err && chunked_) {
      const asio::const_buffer last[] = {asio::buffer(kLastChunk)};
      err = co_await Send(last);
    }
  }
  // This coroutine returns no error, so a failed send is recorded in the context instead.
  if (err) AddError(err.message());
}

// Runs the layer at index_ with a Next for the one after it, or the handler once the layers are
// used up. A layer that does not call its Next keeps the handler from running. What a layer does
// after its Next returns comes after FinishAnswer, too late to change the head.
asio::awaitable<void> Next::operator()() const {
  const Chain* chain = chain_;
  Context* c = c_;
  const std::size_t index = index_;
  // No temporaries in co_await expressions: g++ 12 may destroy them twice.
  if (index < chain->layers.size()) {
    // `rest` stays in this frame until the layer has finished.
    const Next rest(chain, c, index + 1);
    co_await chain->layers[index](*c, rest);
  } else {
    co_await chain->handler(*c);
    // Skipped when the handler throws; the exception passes through the layers to the caller of
    // RunChain.
    co_await c->FinishAnswer();
  }
}

// Holds pointers to both arguments, so `chain` and `c` must outlive the awaited run.
asio::awaitable<void> RunChain(const Chain& chain, Context& c) {
  const Next first(&chain, &c, 0);
  co_await first();
}

}  // namespace brinmoor::http
