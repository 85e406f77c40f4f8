// RequestParser: reads one request into a Context::Request. It is Beast's
// request parser with a string body, with these differences that matter to a
// server that faces the open network:
//  - A header or trailer field whose name or value is too large for Beast's
//    field table fails with error::header_limit (431) rather than throwing
//    out of the read, which no coroutine can catch.
//  - The body grows as its bytes arrive; a head that only announces a large
//    Content-Length reserves nothing.
//  - Every byte of a chunked body's framing counts against a bound, whether
//    it is in or still awaited: a chunk-size line (size and extensions) of
//    more than kMaxChunkLineBytes fails with error::bad_chunk (400), a
//    trailer section larger than the header limit with error::header_limit
//    (431). Beast alone waits for either's end without a limit; Put holds
//    what it waits on to these bounds.
//  - Transfer-Encoding must be exactly "chunked", in one field, and only
//    HTTP/1.1 may carry it; anything else fails with
//    error::bad_transfer_encoding (400), since a proxy in front may frame
//    such a body differently (request smuggling). For the same reason a
//    request with two Host fields, an HTTP/1.1 request with none, and a
//    field folded over lines (obs-fold) fail with error::bad_value or
//    error::bad_field (400).
//
// Threads: one per request, on its connection's coroutine.
#pragma once

#include <cstdint>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/fields.hpp>

#include "http/context.h"

namespace brinmoor::http {

// The longest field name or value that a request may carry.
inline constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;
// The longest chunk-size line, extensions included, without its CRLF.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() = default;

  // Beast's limit on the head, which here bounds a trailer section too.
  // Hides Beast's setter of the same name, so that both are always set.
  void header_limit(std::uint32_t bytes) {
    basic_parser::header_limit(bytes);
    header_limit_ = bytes;
  }

  // Beast's put() (one step at a time: eager is off), with the framing of a
  // chunked body held to its bounds (above). Reads of a body go through
  // here; Beast's own reads call put() and are fit for the head only, whose
  // limit Beast keeps itself.
  std::size_t Put(boost::asio::const_buffer bytes, boost::beast::error_code& ec);

  // The request read so far; whole once is_done().
  Context::Request& get() { return request_; }
  // Takes the request out; the parser is spent afterwards.
  Context::Request release() { return std::move(request_); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb method, string_view method_string, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  // The head's fields, checked once the head is in.
  error_code CheckHead() const;
  // The parser reads a chunk-size line next (or, after the last one, the
  // trailer section).
  bool AtChunkSize() const { return is_header_done() && chunked() && !is_done() && chunk_left_ == 0; }

  Context::Request request_;
  std::uint32_t header_limit_ = 8192;  // Beast's default
  unsigned host_fields_ = 0;
  unsigned transfer_encoding_fields_ = 0;
  bool transfer_encoding_chunked_ = false;  // the one Transfer-Encoding field says "chunked"
  std::uint64_t chunk_left_ = 0;            // of the chunk being read
  std::size_t trailer_bytes_ = 0;           // of the trailer fields read
};

}  // namespace brinmoor::http
