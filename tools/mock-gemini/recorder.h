// The record of received requests: one JSON line per request, appended
// whole with O_APPEND, so a test can read what the model was sent. Used from
// the io thread only.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mock_gemini {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

class Recorder {
 public:
  Recorder() = default;  // records nothing
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Opens (creates) `path` for appending.
  brinmoor::Error Open(const std::string& path);

  // Appends the request's line: method, target (key redacted), headers by
  // lower-case name (the key redacted), the body as JSON if it parses, and
  // whether the key was accepted.
  brinmoor::Error Record(const Request& request, bool key_ok);

 private:
  int fd_ = -1;
};

// The target with the value of a "key" query parameter replaced by
// "<redacted>".
std::string RedactTarget(std::string_view target);

}  // namespace mock_gemini
