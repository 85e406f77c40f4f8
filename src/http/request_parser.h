// RequestParser: reads one request into a Context::Request. It is Beast's
// request parser with a string body, with three differences that matter to a
// server that faces the open network:
//  - A header or trailer field whose name or value is too large for Beast's
//    field table fails with error::header_limit (431) rather than throwing
//    out of the read, which no coroutine can catch.
//  - The body grows as its bytes arrive; a head that only announces a large
//    Content-Length reserves nothing.
//  - Transfer-Encoding must end in "chunked", and only HTTP/1.1 may carry it;
//    anything else fails with error::bad_transfer_encoding (400), since a
//    proxy in front may frame such a body differently (request smuggling).
//
// Threads: one per request, on its connection's coroutine.
#pragma once

#include <cstdint>
#include <limits>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/fields.hpp>

#include "http/context.h"

namespace brinmoor::http {

// The longest field name or value that a request may carry.
inline constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() = default;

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

  Context::Request request_;
  bool has_transfer_encoding_ = false;
};

}  // namespace brinmoor::http
