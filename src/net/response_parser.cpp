#include "net/response_parser.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/error.hpp>

namespace brinmoor::net {

namespace bhttp = boost::beast::http;

namespace {

class FramingErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "brinmoor.net.framing"; }
  std::string message(int e) const override {
    switch (static_cast<FramingError>(e)) {
      case FramingError::kChunkLineTooLong:
        return "chunk-size line longer than " + std::to_string(ResponseParser::kMaxChunkLineBytes) + " bytes";
      case FramingError::kTrailerTooLong: return "trailer section longer than the head limit";
    }
    return "framing error";
  }
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The size digits of a chunk-size line are all zeros: the last chunk.
bool IsLastChunk(std::string_view line) {
  std::size_t zeros = 0;
  while (zeros < line.size() && line[zeros] == '0') ++zeros;
  return zeros > 0 && (zeros == line.size() || !IsHexDigit(line[zeros]));
}

// Beast's own scanners, so that a malformed framing fails as it would
// under Beast's parser.
using Scanners = bhttp::detail::basic_parser_base;

const char* FindEol(const char* from, const char* end, boost::system::error_code& ec) {
  return Scanners::find_eol(from, end, ec);
}

const char* FindEom(const char* from, const char* end) { return Scanners::find_eom(from, end); }

bool ParseHex(const char*& p, std::uint64_t& v) { return Scanners::parse_hex(p, v); }

// The extensions at `p` of a chunk-size line that ends at `eol` (after its
// CRLF), read as Beast reads them: up to `end`, a quoted value may run on.
bool ChunkExtensions(const char* p, const char* eol, const char* end, boost::system::error_code& ec) {
  Scanners::parse_chunk_extensions(p, end, ec);
  if (!ec && p != eol - 2) ec = bhttp::error::bad_chunk_extension;
  return !ec;
}

// Reads a trailer section's fields with Beast's field parser, after a
// head of the answer's version that names the chunked coding: the fields
// are judged as they are after the answer's own head, with the same
// options (Connection) and conflicts (Content-Length, Transfer-Encoding).
class TrailerParser final : public bhttp::basic_parser<false> {
 public:
  TrailerParser() { header_limit(UINT32_MAX); }

  // `fields`: the section's fields and its empty line.
  void Parse(unsigned version, std::string_view fields, boost::system::error_code& ec) {
    std::string head = version >= 11 ? "HTTP/1.1" : "HTTP/1.0";
    head.append(" 200 OK\r\nTransfer-Encoding: chunked\r\n").append(fields);
    put(boost::asio::buffer(head), ec);
    if (!ec && !is_header_done()) ec = bhttp::error::need_more;
  }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(bhttp::verb, string_view, string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field, string_view, string_view, error_code& ec) override { ec = {}; }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view, error_code& ec) override {
    ec = {};
    return 0;
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view, error_code& ec) override {
    ec = {};
    return 0;
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }
};

}  // namespace

const boost::system::error_category& FramingCategory() {
  static const FramingErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(FramingError e) { return {static_cast<int>(e), FramingCategory()}; }

ResponseParser::ResponseParser(std::string* body, std::size_t max_head_bytes)
    : body_(body), max_head_bytes_(max_head_bytes) {
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_head_bytes, UINT32_MAX)));
  body_limit(boost::none);
}

std::size_t ResponseParser::Put(boost::asio::const_buffer buffer, error_code& ec) {
  if (state_ == State::kHead) return PutHead(buffer, ec);
  const char* const begin = static_cast<const char*>(buffer.data());
  const char* const end = begin + buffer.size();
  const char* p = begin;
  ec = {};
  while (p != end && !ec) {
    switch (state_) {
      case State::kChunkLine: ChunkLine(p, end, ec); break;
      case State::kChunkData:
      case State::kLength: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, end - p));
        TakeBody(std::string_view(p, n));
        p += n;
        left_ -= n;
        if (left_ == 0) {
          if (state_ == State::kLength) {
            state_ = State::kDone;
          } else {
            state_ = State::kChunkLine;
            TakeDataEnd(p, end);
          }
        }
        break;
      }
      case State::kToEof:
        TakeBody(std::string_view(p, end - p));
        p = end;
        break;
      case State::kHead:
      case State::kDone: ec = bhttp::error::stale_parser; break;
    }
    if (state_ == State::kDone) break;
  }
  const std::size_t used = static_cast<std::size_t>(p - begin);
  consumed_ += used;
  return used;
}

std::size_t ResponseParser::PutHead(boost::asio::const_buffer buffer, error_code& ec) {
  const std::size_t used = put(buffer, ec);
  consumed_ += used;
  if (!ec && is_header_done()) StartBody();
  return used;
}

void ResponseParser::StartBody() {
  if (basic_parser::is_done()) {  // no body: a status without one, or a length of 0
    state_ = State::kDone;
  } else if (chunked()) {
    state_ = State::kChunkLine;
  } else if (const auto length = content_length()) {
    state_ = State::kLength;
    left_ = *length;
  } else {
    state_ = State::kToEof;
  }
}

bool ResponseParser::keep_alive() const {
  const bool head = basic_parser::keep_alive();
  if (!trailer_connection_) return head;
  // Beast's rule over the head's and the trailer's options together: 1.1
  // stays open unless one says close, 1.0 only when one says keep-alive.
  return head_.version() >= 11 ? head && trailer_keep_alive_ : head || trailer_keep_alive_;
}

void ResponseParser::put_eof(error_code& ec) {
  switch (state_) {
    case State::kHead: basic_parser::put_eof(ec); return;
    case State::kToEof: state_ = State::kDone; [[fallthrough]];
    case State::kDone: ec = {}; return;
    default: ec = bhttp::error::partial_message; return;
  }
}

void ResponseParser::TakeBody(std::string_view bytes) {
  if (sink_ != nullptr) {
    sink_->Take(bytes);
  } else {
    body_->append(bytes);
  }
  body_bytes_ += bytes.size();
}

// Beast's parse_chunk_header step by step, with its error codes and its
// points of asking for more: `skip_` is where the search for the line's
// end (or the trailer's) goes on, as in Beast.
bool ResponseParser::ChunkLine(const char*& p, const char* end, error_code& ec) {
  if (PlainChunkLine(p, end)) return true;
  const std::size_t n = static_cast<std::size_t>(end - p);
  if (!final_chunk_ && n < skip_ + 2) {
    // Too few bytes to pass a bound, or none new since they were judged:
    // Beast waits for more before it looks again.
    ec = bhttp::error::need_more;
    return false;
  }
  ec = CheckChunkFraming(std::string_view(p, n));
  if (ec) return false;
  const char* q = p;
  const char* eol = nullptr;
  if (!final_chunk_) {
    if (expect_crlf_) {  // the end of the previous chunk's data
      if (q[0] != '\r' || q[1] != '\n') {
        ec = bhttp::error::bad_chunk;
        return false;
      }
      q += 2;
    }
    eol = FindEol(p + skip_, end, ec);
    if (ec) return false;
    if (eol == nullptr) {
      ec = bhttp::error::need_more;
      skip_ = n - 1;
      return false;
    }
    skip_ = static_cast<std::size_t>(eol - 2 - p);
    std::uint64_t size = 0;
    if (!ParseHex(q, size)) {
      ec = bhttp::error::bad_chunk;
      return false;
    }
    if (size != 0) {
      if (!ChunkExtensions(q, eol, end, ec)) return false;
      left_ = size;
      skip_ = 2;
      expect_crlf_ = true;
      data_end_taken_ = false;
      state_ = State::kChunkData;
      scan_ = {};
      p = eol;
      return true;
    }
    final_chunk_ = true;
  } else {
    if (expect_crlf_) q += 2;
    std::uint64_t size = 0;
    ParseHex(q, size);
    eol = FindEol(q, end, ec);
  }
  const char* const eom = FindEom(p + skip_, end);
  if (eom == nullptr) {
    skip_ = n - 3;
    ec = bhttp::error::need_more;
    return false;
  }
  ec = LastChunk(q, eol, eom, end);
  if (ec) return false;
  state_ = State::kDone;
  p = eom;
  return true;
}

// Takes the line end after a chunk's data when it is at hand, so that it
// does not wait in the buffer for the next chunk. What follows is then read
// as Beast reads a line behind that line end: its search positions are
// the same, less the two bytes.
void ResponseParser::TakeDataEnd(const char*& p, const char* end) {
  if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return;
  p += 2;
  expect_crlf_ = false;
  skip_ = 0;
  data_end_taken_ = true;
}

// What servers send: a size of a few hex digits, not 0, and no extension,
// whole, the first time it is looked at. The general path would come to the
// same: within the bound, not the last chunk, nothing for Beast to refuse.
bool ResponseParser::PlainChunkLine(const char*& p, const char* end) {
  if (final_chunk_ || skip_ != (expect_crlf_ ? 2 : 0) || scan_.looked != 0 || scan_.eol != std::string_view::npos) {
    return false;
  }
  const char* q = p;
  if (expect_crlf_) {
    if (end - q < 2 || q[0] != '\r' || q[1] != '\n') return false;
    q += 2;
  }
  // Fewer than 16 digits cannot pass 64 bits.
  const char* const digits_end = q + std::min<std::ptrdiff_t>(end - q, 15);
  std::uint64_t size = 0;
  const char* const digits = q;
  for (; q != digits_end; ++q) {
    const char c = *q;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    size = size * 16 + digit;
  }
  if (q == digits || size == 0 || end - q < 2 || q[0] != '\r' || q[1] != '\n') return false;
  left_ = size;
  skip_ = 2;
  expect_crlf_ = true;
  data_end_taken_ = false;
  state_ = State::kChunkData;
  p = q + 2;
  return true;
}

boost::system::error_code ResponseParser::LastChunk(const char* ext, const char* eol, const char* eom,
                                                    const char* end) {
  error_code ec;
  if (!ChunkExtensions(ext, eol, end, ec)) return ec;
  if (eol == eom - 2) return {};  // no trailer fields
  // Beast's parser reads the fields, as it would have read them after the
  // head it had: the same verdicts, and their Connection options.
  TrailerParser trailer;
  trailer.Parse(head_.version(), std::string_view(eol, eom - eol), ec);
  if (ec) return ec;
  trailer_connection_ = true;
  trailer_keep_alive_ = trailer.keep_alive();
  return {};
}

// The bytes at a chunk-size line: that line and, for the last chunk, its
// trailer section, each held to its bound whether it is whole yet or not.
// A part still arriving counts as at least one byte longer than what came,
// so that the verdict does not depend on how the bytes were split. Bytes
// looked at once are not looked at again while more arrive. ChunkLine
// judges the syntax.
boost::system::error_code ResponseParser::CheckChunkFraming(std::string_view at) {
  constexpr std::size_t npos = std::string_view::npos;
  if (!data_end_taken_) {
    if (at == "\r") return {};                        // too little to know where the line starts
    if (at.starts_with("\r\n")) at.remove_prefix(2);  // the end of the previous chunk's data
  }
  if (scan_.eol == npos) {
    const std::size_t eol = at.find("\r\n", scan_.looked == 0 ? 0 : scan_.looked - 1);
    if (eol == npos) {
      scan_.looked = at.size();
      return at.size() + 1 > kMaxChunkLineBytes ? FramingError::kChunkLineTooLong : error_code();
    }
    if (eol + 2 > kMaxChunkLineBytes) return FramingError::kChunkLineTooLong;
    scan_.eol = eol;
    scan_.last = IsLastChunk(at.substr(0, eol));
    scan_.looked = eol;
  }
  if (!scan_.last) return {};  // chunk data follows
  // The trailer section: its fields, then the empty line, which ChunkLine
  // looks for from the line's own end.
  const std::size_t eom = at.find("\r\n\r\n", std::max(scan_.eol, scan_.looked < 3 ? 0 : scan_.looked - 3));
  scan_.looked = at.size();
  const std::size_t trailer = eom == npos ? at.size() - scan_.eol - 2 + 1 : eom + 4 - scan_.eol - 2;
  return trailer > max_head_bytes_ ? FramingError::kTrailerTooLong : error_code();
}

void ResponseParser::on_response_impl(int code, string_view reason, int version, error_code& ec) {
  head_.result(static_cast<unsigned>(code));
  head_.version(version);
  head_.reason(reason);
  ec = {};
}

void ResponseParser::on_field_impl(bhttp::field name, string_view name_string, string_view value, error_code& ec) {
  ec = {};
  if (is_header_done()) return;  // a trailer field: nobody reads them
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = bhttp::error::header_limit;
    return;
  }
  head_.insert(name, name_string, value);
}

}  // namespace brinmoor::net
