#include "http/request_parser.h"

#include <boost/beast/http/error.hpp>

#include "base/ascii.h"

namespace brinmoor::http {

namespace bhttp = boost::beast::http;

namespace {

// Beast unfolds an obs-fold into one value, so the value cannot show it; the
// raw field line can. `name` points into the bytes given to put(), where
// Beast has checked that the field's first line ends in CRLF and that the
// byte after it is there: a blank or a tab there is a fold.
bool Folded(boost::beast::string_view name) {
  const char* p = name.data() + name.size();  // the colon
  while (*p != '\r') ++p;
  return p[2] == ' ' || p[2] == '\t';
}

constexpr std::size_t kShortestChunkedEnd = 5;

struct SizeLine {
  std::size_t length = 0;  // without its CRLF
  bool whole = false;
  std::size_t end = 0;  // where what follows it starts
};

// The chunk-size line at the start of `in`, after the CRLF that ends the
// chunk before.
SizeLine SizeLineAt(std::string_view in) {
  const std::size_t start = in.starts_with("\r\n") ? 2 : 0;
  const std::size_t lf = in.find('\n', start);
  if (lf == std::string_view::npos) {
    return {.length = in.size() - start - (in.size() > start && in.back() == '\r' ? 1 : 0), .end = in.size()};
  }
  return {.length = lf - start - (lf > start && in[lf - 1] == '\r' ? 1 : 0), .whole = true, .end = lf + 1};
}

}  // namespace

std::size_t RequestParser::Put(boost::asio::const_buffer bytes, error_code& ec) {
  const std::string_view in(static_cast<const char*>(bytes.data()), bytes.size());
  // A size line is held to its bound before it is read, whole or not.
  if (AtChunkSize() && SizeLineAt(in).length > kMaxChunkLineBytes) {
    ec = bhttp::error::bad_chunk;
    return 0;
  }
  // The rest of a chunked body is never under five bytes ("0\r\n\r\n"), and
  // Beast, having seen the last chunk, takes it for granted that it is given
  // at least that much again.
  if (AtChunkSize() && in.size() < kShortestChunkedEnd) {
    ec = bhttp::error::need_more;
    return 0;
  }
  const std::size_t used = put(bytes, ec);
  // Waiting with a whole size line in: the last chunk's, followed by the
  // trailer section, which Beast keeps until its end.
  if (ec == bhttp::error::need_more && AtChunkSize()) {
    const std::string_view awaited = in.substr(used);
    const SizeLine line = SizeLineAt(awaited);
    if (line.whole && awaited.size() - line.end > header_limit_) ec = bhttp::error::header_limit;
  }
  return used;
}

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
  ec = {};
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (Folded(name_string)) {
    ec = bhttp::error::bad_field;
    return;
  }
  if (is_header_done()) {                                     // a trailer field
    trailer_bytes_ += name_string.size() + value.size() + 4;  // ": " and CRLF
    if (trailer_bytes_ > header_limit_) {
      ec = bhttp::error::header_limit;
      return;
    }
  } else if (name == bhttp::field::host) {
    ++host_fields_;
  } else if (name == bhttp::field::transfer_encoding) {
    ++transfer_encoding_fields_;
    transfer_encoding_chunked_ = EqualFoldAscii(value, "chunked");
  }
  request_.insert(name, name_string, value);
}

RequestParser::error_code RequestParser::CheckHead() const {
  // Only a body framed one way, by chunks whose end both sides agree on.
  if (transfer_encoding_fields_ != 0 &&
      (request_.version() < 11 || transfer_encoding_fields_ != 1 || !transfer_encoding_chunked_)) {
    return bhttp::error::bad_transfer_encoding;
  }
  if (host_fields_ > 1 || (host_fields_ == 0 && request_.version() >= 11)) return bhttp::error::bad_value;
  return {};
}

void RequestParser::on_header_impl(error_code& ec) { ec = CheckHead(); }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) {
  request_.body().clear();  // nothing reserved: the bytes have to arrive first
  ec = {};
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  request_.body().append(body.data(), body.size());
  ec = {};
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
  chunk_left_ = size;
  ec = {};
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) {
  const std::size_t taken = on_body_impl(body, ec);
  chunk_left_ = remain - taken;
  return taken;
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

}  // namespace brinmoor::http
