/*
 * Splits an absolute URL with Boost.URL, refuses what the client cannot use, fills in the default
 * port and path, and joins an origin back into host and port.
 */
#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.h"
#include "base/format.h"

namespace brinmoor::net {

Result<Url> ParseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    // A fragment is not part of an absolute URI: read it as a reference then.
    auto reference = boost::urls::parse_uri(text);
    if (!reference) return Errorf("%q is not an absolute URL", std::string(text));
    parsed = boost::urls::parse_absolute_uri(text.substr(0, text.find('#')));
    if (!parsed) return Errorf("%q is not an absolute URL", std::string(text));
  }
  const boost::urls::url_view& u = *parsed;
  Url url;
  const std::string scheme = LowerAscii(u.scheme());
  if (scheme != "http" && scheme != "https") return Errorf("%q: only http and https are supported", std::string(text));
  if (!u.has_authority() || u.host_address().empty()) return Errorf("%q has no host", std::string(text));
  // This message shows the scheme alone, so that the password is not copied into it.
  if (u.has_userinfo()) return Errorf("%q: user information in the URL is not supported", scheme + "://...");
  url.origin.scheme = scheme;
  // An IPv6 address comes without its brackets: "[::1]" is held as "::1", and HostPort puts them
  // back.
  url.origin.host = u.host_address();
  if (u.has_port()) {
    if (u.port_number() == 0) return Errorf("%q has an invalid port", std::string(text));
    url.origin.port = u.port_number();
  } else {
    url.origin.port = scheme == "https" ? 443 : 80;
  }
  url.target = std::string(u.encoded_path());
  if (url.target.empty()) url.target = "/";
  if (u.has_query()) url.target.append("?").append(u.encoded_query());
  return url;
}

std::string HostPort(const Origin& origin) {
  const bool v6 = origin.host.find(':') != std::string::npos;
  return (v6 ? "[" + origin.host + "]" : origin.host) + ":" + std::to_string(origin.port);
}

}  // namespace brinmoor::net
