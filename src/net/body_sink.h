// BodySink: where an answer's body bytes go as they are parsed, so that a
// reader takes them straight from the connection's read buffer instead of
// through a string of their own.
//
// Threads: the reading coroutine's.
#pragma once

#include <string_view>

namespace brinmoor::net {

class BodySink {
 public:
  // The next bytes of the body, chunked framing removed: a view into the
  // read buffer, valid during the call only.
  virtual void Take(std::string_view bytes) = 0;

 protected:
  ~BodySink() = default;
};

}  // namespace brinmoor::net
