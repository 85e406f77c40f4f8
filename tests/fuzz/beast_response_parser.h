// The reference for the response parser's differential harness: an answer
// read wholly by Beast's basic_parser, head and body framing, with the
// bounds the service holds a peer's framing to (a chunk-size line, a
// trailer section) checked before Beast sees the bytes. The service's
// parser must read every byte stream as this one does.
//
// Threads: one per parser.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>

#include "net/response_parser.h"

namespace fuzz {

// Bytes go in through Put. Beast's callbacks, run from within put, fill head_ and the caller's
// body string, which is not owned and must outlive the parser. They also keep chunk_left_, from
// which Put tells when the next bytes are chunk framing and need the extra checks.
class BeastResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  using Head = boost::beast::http::response_header<>;
  using error_code = boost::beast::error_code;
  using FramingError = brinmoor::net::FramingError;
  static constexpr std::size_t kMaxChunkLineBytes = brinmoor::net::ResponseParser::kMaxChunkLineBytes;
  static constexpr std::size_t kMaxFieldBytes = brinmoor::net::ResponseParser::kMaxFieldBytes;

  BeastResponseParser(std::string* body, std::size_t max_head_bytes) : body_(body), max_head_bytes_(max_head_bytes) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_head_bytes, UINT32_MAX)));
    // Beast's default body limit would otherwise fail a long answer.
    body_limit(boost::none);
  }

  const Head& head() const { return head_; }
  std::size_t Consumed() const { return consumed_; }

  std::size_t Put(boost::asio::const_buffer buffer, error_code& ec) {
    // Zero holds before the first chunk and after each chunk's last data byte, so the buffer
    // starts with a size line or with the CRLF that closes the data before it.
    if (is_header_done() && chunked() && !is_done() && chunk_left_ == 0) {
      ec = CheckChunkFraming(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
      if (ec) return 0;
    }
    const std::size_t used = put(buffer, ec);
    // Offsets in scan_ count from the start of the unconsumed bytes. They stay good only while the
    // caller presents the same bytes again with more behind them.
    if (used > 0) scan_ = {};
    consumed_ += used;
    return used;
  }

 private:
  using string_view = boost::beast::string_view;

  // "0" and "000;x" are last chunks; "10" is not, nor is a line without a hex digit in front.
  static bool IsLastChunk(std::string_view line) {
    const std::size_t digits = line.find_first_not_of("0123456789abcdefABCDEF");
    const std::string_view size = line.substr(0, digits);
    return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
  }

  // Looks at each byte once while more arrive, as the service did.
  error_code CheckChunkFraming(std::string_view at) {
    constexpr std::size_t npos = std::string_view::npos;
    // This may be half of the CRLF stripped below; noting offsets now would leave them shifted
    // once the "\n" arrives.
    if (at == "\r") return {};
    if (at.starts_with("\r\n")) at.remove_prefix(2);
    if (scan_.eol == npos) {
      // Steps back one byte, as the "\r" may have ended the previous look.
      const std::size_t eol = at.find("\r\n", scan_.looked == 0 ? 0 : scan_.looked - 1);
      if (eol == npos) {
        scan_.looked = at.size();
        // At least one more byte must come to complete the line, hence the 1.
        return at.size() + 1 > kMaxChunkLineBytes ? FramingError::kChunkLineTooLong : error_code();
      }
      if (eol + 2 > kMaxChunkLineBytes) return FramingError::kChunkLineTooLong;
      scan_.eol = eol;
      scan_.last = IsLastChunk(at.substr(0, eol));
      scan_.looked = eol;
    }
    if (!scan_.last) return {};
    const std::size_t eom = at.find("\r\n\r\n", std::max(scan_.eol, scan_.looked < 3 ? 0 : scan_.looked - 3));
    scan_.looked = at.size();
    // Counts the bytes after the size line, closing CRLF included: "0\r\nA: b\r\n\r\n" has eol 1
    // and eom 7, which gives 8. While the end is missing, at least one more byte is due.
    const std::size_t trailer = eom == npos ? at.size() - scan_.eol - 2 + 1 : eom + 4 - scan_.eol - 2;
    return trailer > max_head_bytes_ ? FramingError::kTrailerTooLong : error_code();
  }

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_method;
  }
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override {
    head_.result(static_cast<unsigned>(code));
    head_.version(version);
    head_.reason(reason);
    ec = {};
  }
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override {
    ec = {};
    // Fields that come after the head are trailers, which are left out of head_.
    if (is_header_done()) return;
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    head_.insert(name, name_string, value);
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    body_->append(body.data(), body.size());
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    chunk_left_ = size;
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override {
    // remain includes the bytes in body: 10 remaining with 4 delivered leaves 6.
    chunk_left_ = remain - body.size();
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  Head head_;
  std::string* body_;
  std::size_t max_head_bytes_;
  std::uint64_t chunk_left_ = 0;
  std::size_t consumed_ = 0;
  struct Scan {
    std::size_t looked = 0;
    std::size_t eol = std::string_view::npos;
    bool last = false;
  } scan_;
};

}  // namespace fuzz
