// ResponseParser: reads one response head and hands the body's bytes, with
// any chunked framing removed, to a string of the caller's as they are
// parsed. The head goes through Beast's basic_parser like the server's
// request parser, and for the same reason: a field too large for Beast's
// field table fails with error::header_limit instead of throwing out of the
// read, so that a hostile peer cannot end the process. The body's framing
// (chunked, a length, or to the close) is decoded here, in one pass over
// what is at hand, each run of body bytes handed on as a view of the
// caller's buffer; it accepts and refuses what Beast would, with Beast's
// error codes, and a trailer section's fields go through Beast's own field
// parser.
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

  // Parses what `buffer` holds and gives the bytes used: the head (and
  // nothing past it), or else as much of the body as is at hand; with
  // error::need_more, the rest must be given again with what follows it. A
  // chunk-size line or a trailer section past its bound, whole or still
  // arriving, fails with a FramingError. Requires !is_done().
  std::size_t Put(boost::asio::const_buffer buffer, error_code& ec);

  // These stand for basic_parser's own once the head is in, the body being
  // read here: use them, and Put, rather than the base's.
  bool is_done() const { return state_ == State::kDone || basic_parser::is_done(); }
  bool keep_alive() const;
  // The peer closed: ends a body that runs to the close, or finds the
  // answer cut off (error::partial_message).
  void put_eof(error_code& ec);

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

  // What the next bytes are.
  enum class State : std::uint8_t {
    kHead,       // (more of) the head, Beast's to parse
    kChunkLine,  // a chunk-size line, or the last chunk and its trailer section
    kChunkData,  // `left_` bytes of a chunk's data
    kLength,     // `left_` bytes of a body with a Content-Length
    kToEof,      // body bytes up to the close
    kDone,
  };

  std::size_t PutHead(boost::asio::const_buffer buffer, error_code& ec);
  // The framing's state once the head is in.
  void StartBody();
  // Parses the chunk-size line at `p`, and for the last chunk its trailer
  // section, moving `p` past them; false, with `ec` set (need_more when the
  // line or section is not whole yet), when it cannot.
  bool ChunkLine(const char*& p, const char* end, error_code& ec);
  // Moves `p` past a chunk's data's line end if it is at hand.
  void TakeDataEnd(const char*& p, const char* end);
  // ChunkLine's short way for a plain chunk-size line at `p`, whole: false
  // when the line is anything else, or not all there.
  bool PlainChunkLine(const char*& p, const char* end);
  // The last chunk's extensions from `ext` to its line end at `eol`, then
  // its trailer section up to its empty line's end at `eom`; `end` ends
  // what is at hand.
  error_code LastChunk(const char* ext, const char* eol, const char* eom, const char* end);
  // The bytes `at` a chunk-size line within their bounds: no error.
  error_code CheckChunkFraming(std::string_view at);
  void TakeBody(std::string_view bytes);

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_method;  // never called for a response
  }
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  // Beast reads no body here: these see nothing.
  std::size_t on_body_impl(string_view, error_code& ec) override {
    ec = boost::beast::http::error::stale_parser;
    return 0;
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override {
    ec = boost::beast::http::error::stale_parser;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view, error_code& ec) override {
    ec = boost::beast::http::error::stale_parser;
    return 0;
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  Head head_;
  std::string* body_;
  BodySink* sink_ = nullptr;
  std::uint64_t body_bytes_ = 0;
  std::size_t max_head_bytes_;
  std::size_t consumed_ = 0;
  State state_ = State::kHead;
  std::uint64_t left_ = 0;  // of the chunk's data or of the body
  // At a chunk-size line, as Beast keeps them: where to go on looking for
  // its end, whether the previous chunk's data ends here (its line end is
  // still to come), whether the line was found to be the last chunk's.
  std::size_t skip_ = 0;
  bool expect_crlf_ = false;
  bool final_chunk_ = false;
  // The line end after the previous chunk's data was taken already.
  bool data_end_taken_ = false;
  // Set when a trailer section had fields: whether they alone would leave
  // the connection open (Beast counts a trailer's Connection options).
  bool trailer_connection_ = false;
  bool trailer_keep_alive_ = false;
  // How far the bytes at a chunk-size line were looked at while they wait
  // for more (past a leading line end); reset when Put moves past the line.
  struct Scan {
    std::size_t looked = 0;                    // bytes looked at
    std::size_t eol = std::string_view::npos;  // where the line ends, once found
    bool last = false;                         // the line is the last chunk's
  } scan_;
};

}  // namespace brinmoor::net

template <>
struct boost::system::is_error_code_enum<brinmoor::net::FramingError> : std::true_type {};
