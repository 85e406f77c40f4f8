// Client address: the peer's address, or, when the peer is a trusted proxy,
// the address it forwarded in "X-Forwarded-For" or "X-Real-IP". Also the
// trusted-proxy list (IPs and CIDR ranges, IPv4 and IPv6, base/ip.h).
// Everything here is pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace brinmoor::http {

class TrustedProxies {
 public:
  TrustedProxies() = default;  // empty: nobody is trusted
  explicit TrustedProxies(std::vector<IPNet> nets) : nets_(std::move(nets)) {}
  bool Contains(const IP& ip) const;
  // True when every IPv4 or every IPv6 address is trusted.
  bool CoversEverything() const;
  bool empty() const { return nets_.empty(); }
  const std::vector<IPNet>& nets() const { return nets_; }

 private:
  std::vector<IPNet> nets_;
};

// Parses a comma-separated list of IPs and CIDR ranges ("10.0.0.0/8,
// 2001:db8::/32, 192.0.2.7"); blanks around items and empty items are
// ignored. Fails on the first item that is neither.
Result<TrustedProxies> ParseTrustedProxies(std::string_view list);

// Splits "host:port" or "[host]:port" at the last colon: the host without
// its brackets and the port; nullopt without a port, with an unbalanced or
// misplaced bracket, or with a colon in an unbracketed host.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view address);

// The client address of a request that came from `remote_addr` ("ip:port" or
// "[ip]:port") with the first values of "X-Forwarded-For" and "X-Real-IP"
// (empty when absent). The forwarding headers count only when the peer is in
// `trusted`; a forwarded address is given in the form in which it arrived,
// the peer's in canonical form. Empty when the peer is not an IP address.
std::string ClientIP(std::string_view remote_addr, std::string_view x_forwarded_for, std::string_view x_real_ip,
                     const TrustedProxies& trusted);

// One forwarding header's address: its pieces from last to first, trusted
// proxies skipped unless first; a piece that is not an IP ends the search.
std::optional<std::string_view> ForwardedAddress(std::string_view header, const TrustedProxies& trusted);

}  // namespace brinmoor::http
