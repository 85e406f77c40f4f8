/*
 * Turns a "host:port" text into a listening TCP socket. The address is split, its port resolved to
 * a number and its host turned into a list of endpoints, which are then tried in order; a failure
 * comes back as text saying what went wrong. Raising the file limit and holding a spare descriptor
 * stand apart from that path. The spare's whole state is one descriptor number under a mutex, with
 * -1 for none held.
 */
#include "http/listen.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <boost/asio/ip/v6_only.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "base/ip.h"
#include "http/client_ip.h"

namespace brinmoor::http {

using boost::asio::ip::tcp;

namespace {

// The service names a listen address is likely to use, for systems without
// /etc/services.
constexpr std::pair<std::string_view, unsigned short> kKnownPorts[] = {
    {"http", 80},
    {"https", 443},
    {"http-alt", 8080},
    {"www", 80},
};

// The port of "8080", "http" ...; fails on an unknown service or a number
// out of range.
Result<unsigned short> ListenPort(std::string_view port) {
  // All digits means a number, never a service name: one that ParsePort refuses is an error at
  // once and is not looked up.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
    if (auto number = ParsePort(port)) return *number;
    return Errorf("address %s: invalid port", port);
  }
  const std::string name(port);
  struct servent entry {};
  struct servent* found = nullptr;
  char buf[1024];
  // The call can return 0 with `found` null when no entry matches, so both are tested. The entry's
  // strings lie in `buf`; only the port, stored in network byte order, outlives this function.
  if (!name.empty() && ::getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  for (const auto& [known, number] : kKnownPorts) {
    if (known == port) return number;
  }
  return Errorf("lookup tcp/%s: unknown port", port);
}

}  // namespace

Result<tcp::acceptor> OpenListener(boost::asio::io_context& ioc, std::string_view address) {
  if (address.empty()) address = ":http";
  auto host_port = SplitHostPort(address);
  if (!host_port) {
    const char* why =
        address.find(':') == std::string_view::npos ? "missing port in address" : "too many colons in address";
    return Errorf("listen tcp: address %s: %s", address, why);
  }
  auto port = ListenPort(host_port->second);
  if (!port) return Errorf("listen tcp: %s", port.error());

  std::vector<tcp::endpoint> candidates;
  const std::string_view host = host_port->first;
  if (host.empty()) {
    // With v6_only off, the IPv6 wildcard takes IPv4 connections too, so the IPv4 one is only the
    // fallback.
    candidates = {tcp::endpoint(tcp::v6(), *port), tcp::endpoint(tcp::v4(), *port)};
  } else if (auto ip = ParseIP(host)) {
    candidates = {tcp::endpoint(boost::asio::ip::make_address(FormatIP(*ip)), *port)};
  } else {
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto results = resolver.resolve(std::string(host), std::to_string(*port), tcp::resolver::passive, ec);
    if (ec || results.empty()) return Errorf("listen tcp: lookup %s: no such host", host);
    for (const auto& r : results) candidates.push_back(r.endpoint());
    // One address only, IPv4 first.
    std::stable_sort(candidates.begin(), candidates.end(), [](const tcp::endpoint& a, const tcp::endpoint& b) {
      return a.address().is_v4() && !b.address().is_v4();
    });
    candidates.resize(1);
  }

  boost::system::error_code ec;
  const char* op = "socket";
  for (const auto& endpoint : candidates) {
    tcp::acceptor acceptor(ioc);
    op = "socket";
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      // No IPv6 on this host: the IPv4 wildcard follows.
      if (ec == boost::asio::error::address_family_not_supported && host.empty()) continue;
      // Other failures end the search, with `ec` and `op` left as they are for the message after
      // the loop.
      break;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // This has to come before bind, since the choice is fixed once the socket has an address.
    if (endpoint.address().is_v6() && host.empty()) acceptor.set_option(boost::asio::ip::v6_only(false), ec);
    op = "bind";
    acceptor.bind(endpoint, ec);
    if (ec) break;
    op = "listen";
    acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) break;
    return acceptor;
  }
  return Errorf("listen tcp %s: %s: %s", address, op, LowerAscii(ec.message()));
}

void RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

DescriptorReserve::~DescriptorReserve() { Release(); }

bool DescriptorReserve::Take() {
  std::lock_guard lock(mu_);
  // A descriptor already held is kept, so repeated calls do not leak one.
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

bool DescriptorReserve::Release() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return false;
  ::close(fd_);
  // Forgetting the number under the same lock means a second Release cannot close a descriptor
  // that has since been given to someone else.
  fd_ = -1;
  return true;
}

}  // namespace brinmoor::http
