/*
 * Encodes commands and decodes replies. Parse picks a branch by the type byte and calls itself for
 * array items, moving one shared offset past what it has read; ParseReply returns that offset as
 * the size the caller may remove. Nothing is kept between calls, so after an incomplete result the
 * caller adds bytes and parses the same reply again from its start.
 */
#include "store/resp.h"

#include <charconv>

namespace brinmoor::store {

namespace {

// Bounds that no reply of the scripts here comes near; past them the link
// is taken as broken rather than trusted with memory.
constexpr std::int64_t kMaxBulk = 1 << 20;
constexpr std::int64_t kMaxItems = 1 << 10;
// The outermost reply has depth 0, so arrays may nest four deep and a fifth level is malformed.
constexpr int kMaxDepth = 4;

using State = Parsed::State;

// The line at `at` without its CRLF; false when it is not all there.
bool Line(std::string_view in, std::size_t at, std::string_view& line, std::size_t& next) {
  const std::size_t end = in.find("\r\n", at);
  if (end == std::string_view::npos) return false;
  line = in.substr(at, end - at);
  next = end + 2;
  return true;
}

bool Number(std::string_view text, std::int64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

State Parse(std::string_view in, std::size_t& at, Reply& out, int depth) {
  if (at >= in.size()) return State::kIncomplete;
  const char type = in[at];
  std::string_view line;
  std::size_t next = 0;
  // A line still open after more than 1 MiB is refused, so that waiting for its end cannot grow
  // the buffer without limit.
  if (!Line(in, at + 1, line, next)) return in.size() - at > kMaxBulk ? State::kMalformed : State::kIncomplete;
  switch (type) {
    case '+':
    case '-':
      out.kind = type == '+' ? Reply::Kind::kStatus : Reply::Kind::kError;
      out.text = line;
      at = next;
      return State::kDone;
    case ':':
      out.kind = Reply::Kind::kInteger;
      at = next;
      return Number(line, out.integer) ? State::kDone : State::kMalformed;
    case '$': {
      std::int64_t size = 0;
      if (!Number(line, size) || size < -1 || size > kMaxBulk) return State::kMalformed;
      if (size == -1) {
        out.kind = Reply::Kind::kNull;
        at = next;
        return State::kDone;
      }
      const auto bytes = static_cast<std::size_t>(size);
      // For $5, CRLF, hello, CRLF, next is 4 and bytes is 5, so 11 bytes must be there. The length
      // decides where the data ends, so it may itself hold a CRLF.
      if (in.size() < next + bytes + 2) return State::kIncomplete;
      if (in.substr(next + bytes, 2) != "\r\n") return State::kMalformed;
      out.kind = Reply::Kind::kBulk;
      out.text = in.substr(next, bytes);
      at = next + bytes + 2;
      return State::kDone;
    }
    case '*': {
      std::int64_t count = 0;
      if (!Number(line, count) || count < -1 || count > kMaxItems || depth >= kMaxDepth) return State::kMalformed;
      at = next;
      if (count == -1) {
        out.kind = Reply::Kind::kNull;
        return State::kDone;
      }
      out.kind = Reply::Kind::kArray;
      out.items.assign(static_cast<std::size_t>(count), Reply{});
      // Each item starts where the one before ended, and one incomplete item makes the whole array
      // incomplete.
      for (Reply& item : out.items) {
        if (const State s = Parse(in, at, item, depth + 1); s != State::kDone) return s;
      }
      return State::kDone;
    }
    default: return State::kMalformed;
  }
}

}  // namespace

// GET k becomes *2, $3, GET, $1, k, each followed by CRLF. Lengths count bytes, so arguments need
// no escaping.
void AppendCommand(std::string& out, std::span<const std::string> args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const std::string& arg : args) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

Parsed ParseReply(std::string_view in, Reply& out) {
  std::size_t at = 0;
  out = Reply{};
  const State state = Parse(in, at, out, 0);
  return {state, state == State::kDone ? at : 0};
}

}  // namespace brinmoor::store
