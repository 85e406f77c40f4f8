/*
 * Reads addresses, CIDR ranges and ports from text, writes addresses back and tests whether a
 * range holds an address. ParseIP brings both families into one 16-byte form, so later steps work
 * on bytes and ask Is4 where the family matters. ParseIPNet builds on it and counts the prefix
 * over all 128 bits, which lets Contains use the same comparison for both families.
 */
#include "base/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace brinmoor {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Dotted decimal, four parts of 0..255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    // Stops after a fourth digit, so value stays at or below 9999 and cannot overflow; "1234" then
    // fails the n > 3 test.
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9')
      value = value * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[static_cast<size_t>(part)] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// One to three decimal digits; nothing for any other text.
std::optional<unsigned> ParsePrefixLength(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

}  // namespace

bool IP::Is4() const { return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin()); }

std::optional<IP> ParseIP(std::string_view text) {
  IP ip;
  if (auto v4 = ParseIPv4(text)) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin());
    std::copy(v4->begin(), v4->end(), ip.bytes.begin() + 12);
    return ip;
  }
  // 45 characters is the longest IPv6 text, one with a dotted IPv4 tail; the colon test turns away
  // malformed IPv4 early.
  if (text.empty() || text.size() > 45 || text.find(':') == std::string_view::npos) return std::nullopt;
  const std::string s(text);  // inet_pton needs the terminating NUL
  // An embedded NUL would end the C string early, and "::1" followed by NUL and other text would
  // pass as "::1".
  if (s.find('\0') != std::string::npos || ::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) {
    return std::nullopt;
  }
  return ip;
}

std::string FormatIP(const IP& ip) {
  char buf[64];
  if (ip.Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
    return buf;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step. For 2001:db8::1 the run starts at 2 with length 5,
      // so i becomes 6 here and 7 next, the group holding 1.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

bool IPNet::Contains(const IP& ip) const {
  // Without this test "::/0", with no bits to compare, would also hold every IPv4 address.
  if (ip.Is4() != base.Is4()) return false;
  const int full = prefix_bits / 8;
  if (!std::equal(base.bytes.begin(), base.bytes.begin() + full, ip.bytes.begin())) return false;
  const int rest = prefix_bits % 8;
  // Needed for more than speed: with 128 bits, full is 16 and the index below would lie past the
  // array.
  if (rest == 0) return true;
  // A /12 in IPv4 is 108 bits: 13 full bytes and 4 left over, so the mask is 0xf0.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (base.bytes[static_cast<size_t>(full)] & mask) == (ip.bytes[static_cast<size_t>(full)] & mask);
}

Result<IPNet> ParseIPNet(std::string_view text) {
  const size_t slash = text.find('/');
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return Error("not an IP address or CIDR range");
  IPNet net{*ip, 128};
  if (slash != std::string_view::npos) {
    auto bits = ParsePrefixLength(text.substr(slash + 1));
    if (!bits || *bits > (ip->Is4() ? 32u : 128u)) return Error("bad prefix length");
    net.prefix_bits = static_cast<int>(*bits) + (ip->Is4() ? 96 : 0);
  }
  // Keep only the network part, so that Contains compares like for like.
  for (int bit = net.prefix_bits; bit < 128; ++bit) {
    net.base.bytes[static_cast<size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  }
  return net;
}

std::optional<std::uint16_t> ParsePort(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digits were checked above, so from_chars can fail here only by overflow.
  if (ec != std::errc() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace brinmoor
