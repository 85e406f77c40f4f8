#include "http/client_ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "base/format.h"

namespace brinmoor::http {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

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
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9')
      value = value * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[static_cast<size_t>(part)] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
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
  if (text.empty() || text.size() > 45 || text.find(':') == std::string_view::npos) return std::nullopt;
  const std::string s(text);  // inet_pton needs the terminating NUL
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
  if (ip.Is4() != base.Is4()) return false;
  const int full = prefix_bits / 8;
  if (!std::equal(base.bytes.begin(), base.bytes.begin() + full, ip.bytes.begin())) return false;
  const int rest = prefix_bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (base.bytes[static_cast<size_t>(full)] & mask) == (ip.bytes[static_cast<size_t>(full)] & mask);
}

bool TrustedProxies::Contains(const IP& ip) const {
  return std::any_of(nets_.begin(), nets_.end(), [&](const IPNet& n) { return n.Contains(ip); });
}

bool TrustedProxies::CoversEverything() const {
  return std::any_of(nets_.begin(), nets_.end(),
                     [](const IPNet& n) { return n.prefix_bits == (n.base.Is4() ? 96 : 0); });
}

Result<TrustedProxies> ParseTrustedProxies(std::string_view list) {
  std::vector<IPNet> nets;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    const size_t slash = item.find('/');
    auto ip = ParseIP(item.substr(0, slash));
    if (!ip) return Errorf("invalid trusted proxy %q: not an IP address or CIDR range", item);
    IPNet net{*ip, 128};
    if (slash != std::string_view::npos) {
      const std::string_view bits = item.substr(slash + 1);
      int n = 0;
      bool ok = !bits.empty() && bits.size() <= 3;
      for (char c : bits) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) n = n * 10 + (c - '0');
      }
      const int max = ip->Is4() ? 32 : 128;
      if (!ok || n > max) return Errorf("invalid trusted proxy %q: bad prefix length", item);
      net.prefix_bits = ip->Is4() ? 96 + n : n;
    }
    if (ip->Is4()) net.prefix_bits = std::max(net.prefix_bits, 96);
    // Keep only the network part, so that Contains compares like for like.
    for (int bit = net.prefix_bits; bit < 128; ++bit) {
      net.base.bytes[static_cast<size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    }
    nets.push_back(net);
  }
  return TrustedProxies(std::move(nets));
}

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hp.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', k) != std::string_view::npos) return std::nullopt;
  return std::pair{host, hp.substr(i + 1)};
}

std::optional<std::string_view> ForwardedAddress(std::string_view header, const TrustedProxies& trusted) {
  if (header.empty()) return std::nullopt;
  // Pieces from last to first: each proxy appends the address it saw.
  size_t end = header.size();
  while (true) {
    const size_t comma = header.rfind(',', end == 0 ? std::string_view::npos : end - 1);
    const bool first = comma == std::string_view::npos || end == 0;
    const size_t begin = first ? 0 : comma + 1;
    const std::string_view piece = TrimSpace(header.substr(begin, end - begin));
    auto ip = ParseIP(piece);
    if (!ip) return std::nullopt;
    if (first || !trusted.Contains(*ip)) return piece;
    end = comma;
  }
}

std::string ClientIP(std::string_view remote_addr, std::string_view x_forwarded_for, std::string_view x_real_ip,
                     const TrustedProxies& trusted) {
  auto host_port = SplitHostPort(TrimSpace(remote_addr));
  if (!host_port) return {};
  auto peer = ParseIP(host_port->first);
  if (!peer) return {};
  if (trusted.Contains(*peer)) {
    for (std::string_view header : {x_forwarded_for, x_real_ip}) {
      if (auto forwarded = ForwardedAddress(header, trusted)) return std::string(*forwarded);
    }
  }
  return FormatIP(*peer);
}

}  // namespace brinmoor::http
