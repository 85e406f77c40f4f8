#include "net/response_parser.h"

#include <algorithm>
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

// The size digits of a chunk-size line are all zeros: the last chunk.
bool IsLastChunk(std::string_view line) {
  const std::size_t digits = line.find_first_not_of("0123456789abcdefABCDEF");
  const std::string_view size = line.substr(0, digits);
  return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
}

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
  if (AtChunkLine()) {
    ec = CheckChunkFraming(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
    if (ec) return 0;
  }
  const std::size_t used = put(buffer, ec);
  if (used > 0) scan_ = {};  // what is at hand starts elsewhere now
  consumed_ += used;
  return used;
}

// The bytes at a chunk-size line: that line and, for the last chunk, its
// trailer section, each held to its bound whether it is whole yet or not.
// A part still arriving counts as at least one byte longer than what came,
// so that the verdict does not depend on how the bytes were split. Bytes
// looked at once are not looked at again while more arrive. Beast judges
// the syntax.
boost::system::error_code ResponseParser::CheckChunkFraming(std::string_view at) {
  constexpr std::size_t npos = std::string_view::npos;
  if (at == "\r") return {};                        // too little to know where the line starts
  if (at.starts_with("\r\n")) at.remove_prefix(2);  // the end of the previous chunk's data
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
  // The trailer section: its fields, then the empty line, which Beast looks
  // for from the line's own end.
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

std::size_t ResponseParser::on_body_impl(string_view body, error_code& ec) {
  if (sink_ != nullptr) {
    sink_->Take(std::string_view(body.data(), body.size()));
  } else {
    body_->append(body.data(), body.size());
  }
  body_bytes_ += body.size();
  ec = {};
  return body.size();
}

}  // namespace brinmoor::net
