// Which proxy, if any, the outbound HTTP client goes through to reach an
// address, decided from the proxy environment variables read the way curl
// reads them, so that what works for an operator's curl works here too.
// Pure: no environment or network access; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brinmoor::net {

// The proxy environment as read once by main (each empty when unset).
struct ProxyEnv {
  std::string https_proxy;  // https_proxy, else HTTPS_PROXY
  std::string http_proxy;   // http_proxy only (curl ignores HTTP_PROXY upper case, for CGI safety)
  std::string all_proxy;    // all_proxy, else ALL_PROXY
  std::string no_proxy;     // no_proxy, else NO_PROXY
};

// Fills a ProxyEnv from `lookup` (a name to its value, nullptr when unset);
// the upper-case name counts only when the lower-case one is unset or empty.
ProxyEnv ReadProxyEnv(const std::function<const char*(const char*)>& lookup);

// Where the client wants to go. scheme is "http" or "https"; host has no
// brackets for IPv6.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

// An http:// proxy; user and password percent-decoded, empty when none.
struct Proxy {
  std::string host;  // no brackets for IPv6
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// The proxy to use for `target`, or nullopt to go direct: https_proxy for an
// https target, http_proxy for an http one, else all_proxy; no_proxy wins over
// all. Fails, naming the variable and never the password, when that variable
// names a proxy that cannot be parsed or is not http:// (socks5://, https://).
Result<std::optional<Proxy>> ProxyFor(const ProxyEnv& env, const Origin& target);

// True when `no_proxy` exempts `target`. Entries are comma-separated, blanks
// around them ignored, letter case ignored. "*" exempts everything; a host
// name matches itself and its subdomains, with or without a leading dot
// ("example.com" and ".example.com" both match "api.example.com", never
// "notexample.com"); an IP address matches that address and a CIDR range
// ("10.0.0.0/8", "fd00::/8") the addresses in it, both only for a target given
// as an IP address; IPv6 entries with or without brackets. An entry with a
// port ("example.com:8443", "[::1]:443") matches that port only.
bool NoProxyMatches(std::string_view no_proxy, const Origin& target);

}  // namespace brinmoor::net
