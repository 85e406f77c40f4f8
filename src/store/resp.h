// RESP, the protocol of Redis (version 2): commands as arrays of bulk
// strings, and the replies they bring back, read from a byte buffer that
// may hold a part of one. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brinmoor::store {

struct Reply {
  enum class Kind { kStatus, kError, kInteger, kBulk, kNull, kArray };
  Kind kind = Kind::kNull;
  std::string text;  // kStatus, kError, kBulk
  std::int64_t integer = 0;
  std::vector<Reply> items;  // kArray

  bool IsError() const { return kind == Kind::kError; }
};

// Appends the command `args` (its name first).
void AppendCommand(std::string& out, std::span<const std::string> args);

// What ParseReply found at the start of a buffer.
struct Parsed {
  enum class State { kIncomplete, kDone, kMalformed };
  State state = State::kIncomplete;
  std::size_t size = 0;  // bytes of the reply, when done
};

// Reads one reply from the start of `in` into `out`.
Parsed ParseReply(std::string_view in, Reply& out);

}  // namespace brinmoor::store
