#include "http/request_parser.h"

#include <boost/beast/http/error.hpp>

namespace brinmoor::http {

namespace bhttp = boost::beast::http;

void RequestParser::on_request_impl(bhttp::verb method, string_view method_string, string_view target, int version,
                                    error_code& ec) {
  if (method == bhttp::verb::unknown) {
    request_.method_string(method_string);
  } else {
    request_.method(method);
  }
  request_.target(target);
  request_.version(version);
  ec = {};
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value, error_code& ec) {
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (name == bhttp::field::transfer_encoding) has_transfer_encoding_ = true;
  request_.insert(name, name_string, value);
  ec = {};
}

void RequestParser::on_header_impl(error_code& ec) {
  // The base parser frames the body as chunked only when the codings end in
  // "chunked"; any other coding would leave the body's end undefined.
  if (has_transfer_encoding_ && (request_.version() < 11 || !chunked())) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  ec = {};
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) {
  request_.body().clear();  // nothing reserved: the bytes have to arrive first
  ec = {};
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  request_.body().append(body.data(), body.size());
  ec = {};
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) { ec = {}; }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

}  // namespace brinmoor::http
