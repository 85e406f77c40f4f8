// ResponseParser: reads one response head and hands the body's bytes, with
// any chunked framing removed, to a string of the caller's as they are
// parsed. Built on Beast's basic_parser like the server's request parser,
// and for the same reason: a field too large for Beast's field table fails
// with error::header_limit instead of throwing out of the read, so that a
// hostile peer cannot end the process.
//
// Every byte that it must hold before it can parse counts against a bound:
// the head against the head limit (Beast's header_limit), a chunk-size line
// with its extensions against kMaxChunkLineBytes, the trailer section as a
// whole against the head limit again; so a reader never holds more than
// MaxPending(head limit) bytes that wait for their end. Trailer fields are
// read and dropped.
//
// Threads: one per response, on its connection's coroutine.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include "net/body_sink.h"

namespace brinmoor::net {

// The bounds of a response's framing that Put enforces beside Beast's own.
enum class FramingError {
  kChunkLineTooLong = 1,  // a chunk-size line, extensions and line end included
  kTrailerTooLong,        // a trailer section, from the last chunk's line to its empty line
};
const boost::system::error_category& FramingCategory();
boost::system::error_code make_error_code(FramingError e);

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  using Head = boost::beast::http::response_header<>;
  using error_code = boost::beast::error_code;

  // The longest field name or value accepted.
  static constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;
  // The longest chunk-size line accepted, extensions and its line end
  // included: far above what any server sends (a size and no extension).
  static constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;

  // Body bytes are appended to `*body` as they are parsed; it must outlive
  // the parser's reads. The head, and then a trailer section, may take up to
  // `max_head_bytes` each. There is no limit on the body: the reader bounds
  // what it keeps.
  ResponseParser(std::string* body, std::size_t max_head_bytes);

  const Head& head() const { return head_; }

  // Sends the body's bytes to `sink` instead of the string, until it is
  // set back to null.
  void Divert(BodySink* sink) { sink_ = sink; }
  // The body's bytes parsed so far.
  std::uint64_t BodyBytes() const { return body_bytes_; }

  // Parses what `buffer` holds, as basic_parser::put does, and gives the
  // bytes used; with error::need_more, the rest must be given again with
  // what follows it. A chunk-size line or a trailer section past its bound,
  // whole or still arriving, fails with a FramingError. Requires !is_done().
  std::size_t Put(boost::asio::const_buffer buffer, error_code& ec);

  // The most bytes that Put leaves unused when it asks for more, with a head
  // limit of `max_head_bytes`: a reader's buffer needs room for these and one
  // read. (A chunk-size line can follow the end of the previous chunk's data,
  // and the last one its trailer section.)
  static constexpr std::size_t MaxPending(std::size_t max_head_bytes) {
    return 2 + kMaxChunkLineBytes + max_head_bytes;
  }

  // The bytes Put has used so far.
  std::size_t Consumed() const { return consumed_; }

 private:
  using string_view = boost::beast::string_view;

  // Where the next bytes are a chunk-size line (or the last chunk and its
  // trailer section), rather than a head or chunk data.
  bool AtChunkLine() const { return is_header_done() && chunked() && !is_done() && chunk_left_ == 0; }
  // The bytes `at` a chunk-size line within their bounds: no error.
  error_code CheckChunkFraming(std::string_view at);

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_method;  // never called for a response
  }
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    chunk_left_ = size;
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override {
    chunk_left_ = remain - body.size();
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  Head head_;
  std::string* body_;
  BodySink* sink_ = nullptr;
  std::uint64_t body_bytes_ = 0;
  std::size_t max_head_bytes_;
  std::uint64_t chunk_left_ = 0;  // of the chunk being read
  std::size_t consumed_ = 0;
  // How far the bytes at a chunk-size line were looked at while they wait
  // for more (past a leading line end); reset when Put uses bytes.
  struct Scan {
    std::size_t looked = 0;                    // bytes looked at
    std::size_t eol = std::string_view::npos;  // where the line ends, once found
    bool last = false;                         // the line is the last chunk's
  } scan_;
};

}  // namespace brinmoor::net

template <>
struct boost::system::is_error_code_enum<brinmoor::net::FramingError> : std::true_type {};
