// Request-target handling: split the target into its decoded path and raw
// query, and escape a path for a header such as "Location" or text for HTML.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brinmoor::http {

struct Target {
  std::string path;       // percent-decoded
  std::string raw_query;  // as received, without "?"
};

// Accepts the origin form ("/a%20b?x=1"), the absolute form
// ("http://host/a?x") and "*". Fails on a bad percent escape or another form.
Result<Target> ParseTarget(std::string_view target);

// Percent-encodes a decoded path for use in a URL: letters, digits,
// "-_.~$&+,/:;=@" stay, every other byte (CR and LF included) becomes %XX.
std::string EscapePath(std::string_view path);

// Escapes & < > " ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace brinmoor::http
