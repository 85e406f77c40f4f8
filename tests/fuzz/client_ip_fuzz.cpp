// Fuzzes the client address of a request: ClientIP and ForwardedAddress with
// a fixed trusted-proxy list, checked against a plain reading of their rules,
// and the IP text forms against the C library's inet_pton / inet_ntop.
//
// Input: lines "peer address \n X-Forwarded-For \n X-Real-IP [\n trusted list]";
// with a fourth line, that list is parsed too and used for a second round.
#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "fuzz_check.h"
#include "http/client_ip.h"

namespace {

namespace http = brinmoor::http;

const http::TrustedProxies& FixedTrusted() {
  static const http::TrustedProxies trusted =
      *http::ParseTrustedProxies("10.0.0.0/8, 192.0.2.7, 172.16.0.0/12, 127.0.0.1, 2001:db8::/32, ::1, fd00::/8");
  return trusted;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// The rightmost piece that is not a trusted proxy, or the first piece.
std::optional<std::string_view> ReferenceForwarded(std::string_view header, const http::TrustedProxies& trusted) {
  if (header.empty()) return std::nullopt;
  const std::vector<std::string_view> pieces = Split(header, ',');
  for (std::size_t i = pieces.size(); i-- > 0;) {
    const std::string_view piece = Trim(pieces[i]);
    const auto ip = brinmoor::ParseIP(piece);
    if (!ip) return std::nullopt;
    if (i == 0 || !trusted.Contains(*ip)) return piece;
  }
  return std::nullopt;
}

std::string ReferenceClientIP(std::string_view remote, std::string_view xff, std::string_view xri,
                              const http::TrustedProxies& trusted) {
  const auto host_port = http::SplitHostPort(Trim(remote));
  if (!host_port) return {};
  const auto peer = brinmoor::ParseIP(host_port->first);
  if (!peer) return {};
  if (trusted.Contains(*peer)) {
    if (auto f = ReferenceForwarded(xff, trusted)) return std::string(*f);
    if (auto f = ReferenceForwarded(xri, trusted)) return std::string(*f);
  }
  return brinmoor::FormatIP(*peer);
}

bool Within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckForwarded(std::string_view header, const http::TrustedProxies& trusted) {
  const auto got = http::ForwardedAddress(header, trusted);
  const auto want = ReferenceForwarded(header, trusted);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (!got) return;
  FUZZ_CHECK(*got == *want);
  FUZZ_CHECK(Within(*got, header));
  FUZZ_CHECK(brinmoor::ParseIP(*got).has_value());
}

void CheckClientIP(std::string_view remote, std::string_view xff, std::string_view xri,
                   const http::TrustedProxies& trusted) {
  CheckForwarded(xff, trusted);
  CheckForwarded(xri, trusted);
  const std::string got = http::ClientIP(remote, xff, xri, trusted);
  FUZZ_CHECK(got == ReferenceClientIP(remote, xff, xri, trusted));
  // It goes into log lines and audit records as it is.
  for (const char c : got) FUZZ_CHECK(c > 0x20 && c < 0x7F);
}

// The text forms: a parsed address prints in a form that parses back to it,
// the same as the C library's for IPv6 (which prints the long-deprecated
// IPv4-compatible range "::a.b.c.d" its own way).
void CheckTextForms(std::string_view text) {
  const auto ip = brinmoor::ParseIP(text);
  if (text.find(':') == std::string_view::npos && text.find('\0') == std::string_view::npos) {
    in_addr v4{};
    FUZZ_CHECK(ip.has_value() == (inet_pton(AF_INET, std::string(text).c_str(), &v4) == 1));
  }
  if (!ip) return;
  const std::string formatted = brinmoor::FormatIP(*ip);
  FUZZ_CHECK(brinmoor::ParseIP(formatted) == ip);
  if (!ip->Is4()) {
    bool compat = ip->bytes[12] != 0 || ip->bytes[13] != 0;
    for (int i = 0; i < 12; ++i) compat = compat && ip->bytes[static_cast<std::size_t>(i)] == 0;
    char buf[INET6_ADDRSTRLEN];
    FUZZ_CHECK(inet_ntop(AF_INET6, ip->bytes.data(), buf, sizeof buf) != nullptr);
    if (!compat) FUZZ_CHECK(formatted == buf);
  }
}

void CheckTrustedList(const http::TrustedProxies& list) {
  bool everything = false;
  for (const brinmoor::IPNet& net : list.nets()) {
    const int low = net.base.Is4() ? 96 : 0;
    FUZZ_CHECK(net.prefix_bits >= low && net.prefix_bits <= 128);
    everything = everything || net.prefix_bits == low;
    FUZZ_CHECK(net.Contains(net.base));
    FUZZ_CHECK(list.Contains(net.base));
    // Only the network part is kept.
    for (int bit = net.prefix_bits; bit < 128; ++bit) {
      FUZZ_CHECK((net.base.bytes[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) == 0);
    }
  }
  FUZZ_CHECK(list.CoversEverything() == everything);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> lines = Split(fuzz::AsText(data, size), '\n');
  const std::string_view remote = lines[0];
  const std::string_view xff = lines.size() > 1 ? lines[1] : std::string_view();
  const std::string_view xri = lines.size() > 2 ? lines[2] : std::string_view();

  CheckClientIP(remote, xff, xri, FixedTrusted());
  if (const auto hp = http::SplitHostPort(Trim(remote))) CheckTextForms(hp->first);
  for (std::string_view header : {xff, xri}) {
    for (std::string_view piece : Split(header, ',')) CheckTextForms(Trim(piece));
  }

  if (lines.size() > 3) {
    const auto list = http::ParseTrustedProxies(lines[3]);
    if (list.ok()) {
      CheckTrustedList(*list);
      CheckClientIP(remote, xff, xri, *list);
    } else {
      FUZZ_CHECK(!list.error().message().empty());
    }
  }
  return 0;
}
