// Absolute http:// and https:// addresses split into what a client needs:
// the origin to connect to and the request target to send. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/proxy.h"

namespace brinmoor::net {

struct Url {
  Origin origin;       // scheme in lower case; the scheme's port when none is given
  std::string target;  // path and query as written ("/" when empty), no fragment
};

// An error for anything but an absolute http or https address with a host,
// and for user information in it (a key or password has no place in a URL).
Result<Url> ParseUrl(std::string_view text);

// "host:port", with brackets around an IPv6 address: the form of Host and
// CONNECT.
std::string HostPort(const Origin& origin);

}  // namespace brinmoor::net
