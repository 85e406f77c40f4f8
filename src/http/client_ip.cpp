/*
 * Works out which address a request came from, starting from the socket's peer. Forwarding headers
 * count only when that peer lies in a configured proxy range, since anyone else could write them
 * freely. The header is then walked back through known proxies to the first address outside the
 * ranges.
 */
#include "http/client_ip.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"

namespace brinmoor::http {

bool TrustedProxies::Contains(const IP& ip) const {
  return std::any_of(nets_.begin(), nets_.end(), [&](const IPNet& n) { return n.Contains(ip); });
}

bool TrustedProxies::CoversEverything() const {
  // An IPv4 range's prefix is counted in the 128-bit form, so its /0 is 96 (128 - 32). One such
  // range of either family is enough for true.
  return std::any_of(nets_.begin(), nets_.end(),
                     [](const IPNet& n) { return n.prefix_bits == (n.base.Is4() ? 96 : 0); });
}

Result<TrustedProxies> ParseTrustedProxies(std::string_view list) {
  std::vector<IPNet> nets;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = Trim(list.substr(0, comma), kWhiteSpace);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Blank items are skipped, so an empty list or a trailing comma is accepted, but one bad item
    // rejects the whole list.
    if (item.empty()) continue;
    Result<IPNet> net = ParseIPNet(item);
    if (!net) return Errorf("invalid trusted proxy %q: %s", item, net.error().message());
    nets.push_back(*net);
  }
  return TrustedProxies(std::move(nets));
}

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  size_t j = 0, k = 0;
  // For "[::1]:80" the last colon is at 5 and the bracket closes at 4, giving host "::1". An
  // unbracketed "::1:80" is refused because its host part still holds colons.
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
    const std::string_view piece = Trim(header.substr(begin, end - begin), kWhiteSpace);
    auto ip = ParseIP(piece);
    if (!ip) return std::nullopt;
    if (first || !trusted.Contains(*ip)) return piece;
    end = comma;
  }
}

std::string ClientIP(std::string_view remote_addr, std::string_view x_forwarded_for, std::string_view x_real_ip,
                     const TrustedProxies& trusted) {
  auto host_port = SplitHostPort(Trim(remote_addr, kWhiteSpace));
  if (!host_port) return {};
  auto peer = ParseIP(host_port->first);
  if (!peer) return {};
  if (trusted.Contains(*peer)) {
    // The second header is tried only when the first is empty or the walk meets an unparsable
    // piece.
    for (std::string_view header : {x_forwarded_for, x_real_ip}) {
      if (auto forwarded = ForwardedAddress(header, trusted)) return std::string(*forwarded);
    }
  }
  return FormatIP(*peer);
}

}  // namespace brinmoor::http
