// IP addresses, address ranges and port numbers as the service reads them in
// settings and headers: the trusted proxies, the client address, no_proxy
// and listen addresses. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brinmoor {

// An IPv4 or IPv6 address; IPv4 is held in its IPv4-mapped IPv6 form, so
// that "192.0.2.1" and "::ffff:192.0.2.1" are the same address.
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  // True for IPv4 and IPv4-mapped IPv6 addresses.
  bool Is4() const;
  friend bool operator==(const IP&, const IP&) = default;
};

// Dotted IPv4 ("192.0.2.1", no leading zeros) or IPv6 text ("2001:db8::1",
// "::ffff:192.0.2.1"); no zone, no brackets. Nothing for any other text.
std::optional<IP> ParseIP(std::string_view text);
// Canonical text: dotted IPv4 (also for IPv4-mapped IPv6), otherwise the
// compressed IPv6 form of RFC 5952 ("2001:db8::1").
std::string FormatIP(const IP& ip);

// An address range: the first `prefix_bits` of `base` (counted in the IPv6
// form, so an IPv4 "/8" is 96 + 8 bits). An IPv4 range holds IPv4 addresses
// only, an IPv6 one IPv6 addresses only.
struct IPNet {
  IP base;
  int prefix_bits = 128;
  bool Contains(const IP& ip) const;
};

// A CIDR range ("10.0.0.0/8", "2001:db8::/32"; the prefix length one to
// three digits, at most 32 for IPv4 and 128 for IPv6) or a lone address
// (the range of that address only). Bits past the prefix are ignored. The
// error says "not an IP address or CIDR range" or "bad prefix length".
Result<IPNet> ParseIPNet(std::string_view text);

// A port number in decimal digits only ("8080", "0443"), 0 to 65535;
// nothing for any other text.
std::optional<std::uint16_t> ParsePort(std::string_view digits);

}  // namespace brinmoor
