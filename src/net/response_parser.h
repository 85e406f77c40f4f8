// ResponseParser: reads one response head and hands the body's bytes, with
// any chunked framing removed, to a string of the caller's as they are
// parsed. Built on Beast's basic_parser like the server's request parser,
// and for the same reason: a field too large for Beast's field table fails
// with error::header_limit instead of throwing out of the read, so that a
// hostile peer cannot end the process.
//
// Threads: one per response, on its connection's coroutine.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>

namespace brinmoor::net {

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  using Head = boost::beast::http::response_header<>;

  // The longest field name or value accepted.
  static constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

  // Body bytes are appended to `*body` as they are parsed; it must outlive
  // the parser's reads.
  explicit ResponseParser(std::string* body) : body_(body) {}

  const Head& head() const { return head_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_method;  // never called for a response
  }
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  Head head_;
  std::string* body_;
};

}  // namespace brinmoor::net
