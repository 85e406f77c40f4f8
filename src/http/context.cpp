#include "http/context.h"

#include <array>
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

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

Context::Context(Request request, std::string path, std::string raw_query, std::string client_ip,
                 Transport& transport)
    : request_(std::move(request)),
      path_(std::move(path)),
      raw_query_(std::move(raw_query)),
      client_ip_(std::move(client_ip)),
      transport_(transport),
      close_after_(!request_.keep_alive()) {}

std::string_view Context::Method() const { return request_.method_string(); }

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

std::string_view Context::GetHeader(std::string_view name) const {
  auto it = request_.find(name);
  return it == request_.end() ? std::string_view() : std::string_view(it->value());
}

bool Context::IsHead() const { return request_.method() == bhttp::verb::head; }

void Context::Status(int code) {
  if (!written_) status_ = code;
}

void Context::Header(std::string_view name, std::string_view value) {
  if (value.empty()) {
    response_header_.erase(name);
  } else {
    response_header_.set(name, value);
  }
}

void Context::Data(int code, std::string_view content_type, std::string_view bytes) {
  Status(code);
  if (response_header_.find(bhttp::field::content_type) == response_header_.end()) {
    response_header_.set(bhttp::field::content_type, content_type);
  }
  written_ = true;
  pending_body_.append(bytes);
  body_size_ += bytes.size();
}

void Context::String(int code, std::string_view text) { Data(code, "text/plain; charset=utf-8", text); }

void Context::JSON(int code, std::string_view encoded) { Data(code, "application/json; charset=utf-8", encoded); }

asio::any_io_executor Context::Executor() const { return transport_.Executor(); }

std::string Context::SerializeHead(bool chunked, std::optional<std::size_t> content_length) const {
  const int code = StatusCode();
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ").append(std::to_string(code)).append(" ");
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  head.append(reason == "<unknown-status>" ? "status code " + std::to_string(code) : std::string(reason));
  head.append(kCrlf);
  for (const auto& field : response_header_) {
    head.append(field.name_string()).append(": ").append(field.value()).append(kCrlf);
  }
  if (response_header_.find(bhttp::field::date) == response_header_.end()) {
    head.append("Date: ").append(DateHeaderValue()).append(kCrlf);
  }
  if (chunked) head.append("Transfer-Encoding: chunked\r\n");
  if (content_length) head.append("Content-Length: ").append(std::to_string(*content_length)).append(kCrlf);
  if (close_after_) {
    head.append("Connection: close\r\n");
  } else if (request_.version() < 11) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append(kCrlf);
  return head;
}

asio::awaitable<Error> Context::Send(std::span<const asio::const_buffer> buffers) {
  if (broken_) co_return write_error_ ? write_error_ : Error("write on a closed connection");
  Error err = co_await transport_.Send(buffers);
  if (err) {
    broken_ = true;
    write_error_ = err;
  }
  co_return err;
}

asio::awaitable<Error> Context::SendHead(bool stream) {
  // HTTP/1.0 has no chunks: the stream is the raw bytes up to the close.
  chunked_ = stream && request_.version() >= 11;
  if (stream && !chunked_) close_after_ = true;
  head_sent_ = true;
  const std::string head = SerializeHead(chunked_, std::nullopt);
  const asio::const_buffer buffers[] = {asio::buffer(head)};
  co_return co_await Send(buffers);
}

asio::awaitable<Error> Context::SendChunk(std::string_view bytes) {
  if (bytes.empty() || IsHead()) co_return Error();
  if (!chunked_) {
    const asio::const_buffer raw[] = {asio::buffer(bytes)};
    co_return co_await Send(raw);
  }
  char size[20];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  const asio::const_buffer chunk[] = {asio::buffer(size, static_cast<size_t>(n)), asio::buffer(bytes),
                                      asio::buffer(kCrlf)};
  co_return co_await Send(chunk);
}

asio::awaitable<Error> Context::Write(std::string_view bytes) {
  written_ = true;
  if (!head_sent_) {
    if (Error err = co_await SendHead(true)) co_return err;
  }
  if (!pending_body_.empty()) {
    const std::string pending = std::exchange(pending_body_, {});
    if (Error err = co_await SendChunk(pending)) co_return err;
  }
  body_size_ += bytes.size();
  co_return co_await SendChunk(bytes);
}

asio::awaitable<Error> Context::Flush() {
  written_ = true;
  if (!head_sent_) co_return co_await SendHead(true);
  co_return broken_ ? write_error_ : Error();
}

asio::awaitable<void> Context::FinishAnswer() {
  if (finished_ || broken_) co_return;
  finished_ = true;
  Error err;
  if (!head_sent_) {
    head_sent_ = true;
    const bool body = BodyAllowed(StatusCode());
    const std::string head =
        SerializeHead(false, body ? std::optional<std::size_t>(pending_body_.size()) : std::nullopt);
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(pending_body_)};
    err = co_await Send(std::span(buffers.data(), body && !IsHead() ? 2 : 1));
  } else if (!IsHead()) {
    if (!pending_body_.empty()) {
      const std::string pending = std::exchange(pending_body_, {});
      err = co_await SendChunk(pending);
    }
    if (!err && chunked_) {
      const asio::const_buffer last[] = {asio::buffer(kLastChunk)};
      err = co_await Send(last);
    }
  }
  if (err) AddError(err.message());
}

asio::awaitable<void> Next::operator()() const {
  const Chain* chain = chain_;
  Context* c = c_;
  const std::size_t index = index_;
  // No temporaries in co_await expressions: g++ 12 may destroy them twice.
  if (index < chain->layers.size()) {
    const Next rest(chain, c, index + 1);
    co_await chain->layers[index](*c, rest);
  } else {
    co_await chain->handler(*c);
    co_await c->FinishAnswer();
  }
}

asio::awaitable<void> RunChain(const Chain& chain, Context& c) {
  const Next first(&chain, &c, 0);
  co_await first();
}

}  // namespace brinmoor::http
