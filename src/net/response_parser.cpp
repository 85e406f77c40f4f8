#include "net/response_parser.h"

#include <boost/beast/http/error.hpp>

namespace brinmoor::net {

namespace bhttp = boost::beast::http;

void ResponseParser::on_response_impl(int code, string_view reason, int version, error_code& ec) {
  head_.result(static_cast<unsigned>(code));
  head_.version(version);
  head_.reason(reason);
  ec = {};
}

void ResponseParser::on_field_impl(bhttp::field name, string_view name_string, string_view value, error_code& ec) {
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = bhttp::error::header_limit;
    return;
  }
  head_.insert(name, name_string, value);
  ec = {};
}

std::size_t ResponseParser::on_body_impl(string_view body, error_code& ec) {
  body_->append(body.data(), body.size());
  ec = {};
  return body.size();
}

}  // namespace brinmoor::net
