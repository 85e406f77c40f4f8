/*
 * Checks how the address of a client is found when requests may come through proxies. ClientIP
 * takes the peer's host:port, the two forwarding header values and the trusted set; the headers
 * count only if the peer is in that set, and the peer's own address is the fallback. The list
 * parser and the host:port splitter are tested on their own first.
 */
#include "http/client_ip.h"

#include <gtest/gtest.h>

namespace {

using namespace brinmoor::http;
using brinmoor::ParseIP;

// A list that fails to parse fails the test but yields an empty set, so the caller never
// dereferences an empty result.
TrustedProxies Trusted(const char* list) {
  auto t = ParseTrustedProxies(list);
  EXPECT_TRUE(t) << list;
  return t ? *t : TrustedProxies();
}

TEST(TrustedProxies, ParsesAddressesAndRanges) {
  TrustedProxies t = Trusted(" 10.0.0.0/8, 192.0.2.7 ,2001:db8::/32,, ::1 ");
  struct Case {
    const char* ip;
    bool trusted;
  } cases[] = {
      {"10.1.2.3", true},         {"11.0.0.1", false},    {"192.0.2.7", true}, {"192.0.2.8", false},
      {"2001:db8:ffff::1", true}, {"2001:db9::1", false}, {"::1", true},       {"::ffff:10.9.9.9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Contains(*ParseIP(c.ip)), c.trusted) << c.ip;
  EXPECT_FALSE(t.CoversEverything());

  // Host bits in a range are ignored; IPv6 ranges do not hold IPv4 addresses.
  EXPECT_TRUE(Trusted("10.1.2.3/8").Contains(*ParseIP("10.200.0.1")));
  EXPECT_FALSE(Trusted("::/0").Contains(*ParseIP("192.0.2.1")));
  // A /0 range of either family is enough for CoversEverything, even though "::/0" holds no IPv4
  // address.
  EXPECT_TRUE(Trusted("0.0.0.0/0").CoversEverything());
  EXPECT_TRUE(Trusted("::/0").CoversEverything());
  EXPECT_TRUE(Trusted("").empty());
  // Prefix lengths must be plain numbers of at most 32 for IPv4 and 128 for IPv6, and host names
  // are not looked up.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "2001:db8::/129", "proxy.local", "10.0.0.0/8x", "1.2.3.4/-1"}) {
    EXPECT_FALSE(ParseTrustedProxies(bad)) << bad;
  }
}

TEST(SplitHostPort, FollowsHostPortForm) {
  // The port is not checked for being a number, and the host may be empty. An IPv6 host needs its
  // brackets, which are taken off: in "::1:80" the port could not be told from the address.
  struct Case {
    const char* in;
    const char* host;  // nullptr: fails
    const char* port;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80"}, {"[::1]:80", "::1", "80"},       {":7120", "", "7120"},
      {"host:http", "host", "http"},   {"7120", nullptr, nullptr},      {"::1:80", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},     {"[::1]x:80", nullptr, nullptr}, {"a]:80", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << c.in;
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
  }
}

TEST(ClientIP, BelievesForwardingHeadersOnlyFromTrustedPeers) {
  const TrustedProxies proxies = Trusted("10.0.0.0/8,2001:db8::/32");
  struct Case {
    const char* name;
    const char* remote;
    const char* xff;
    const char* xri;
    const char* want;
  } cases[] = {
      {"untrusted peer ignores the header", "198.51.100.9:4000", "203.0.113.7", "", "198.51.100.9"},
      {"trusted peer forwards", "10.0.0.2:4000", "203.0.113.7", "", "203.0.113.7"},
      {"trusted IPv6 peer forwards", "[2001:db8::5]:4000", "203.0.113.7", "", "203.0.113.7"},
      {"pieces from the last, trusted ones skipped", "10.0.0.2:1", "198.51.100.1, 203.0.113.7, 10.0.0.9", "",
       "203.0.113.7"},
      {"the first piece counts even when trusted", "10.0.0.2:1", "10.0.0.5, 10.0.0.9", "", "10.0.0.5"},
      {"the form as it arrived", "10.0.0.2:1", " 2001:DB8:1::0001 ", "", "2001:DB8:1::0001"},
      {"a word spoils the header, X-Real-IP next", "10.0.0.2:1", "unknown", "203.0.113.8", "203.0.113.8"},
      {"a word before the answer does not matter", "10.0.0.2:1", "junk, 203.0.113.7", "", "203.0.113.7"},
      {"a word after it ends the search", "10.0.0.2:1", "203.0.113.7, junk", "", "10.0.0.2"},
      {"an empty piece ends the search", "10.0.0.2:1", "203.0.113.7,", "203.0.113.8", "203.0.113.8"},
      {"neither header: the peer", "10.0.0.2:1", "", "", "10.0.0.2"},
      {"both bad: the peer", "10.0.0.2:1", "x", "y", "10.0.0.2"},
      {"IPv4-mapped peer in dotted form", "[::ffff:198.51.100.9]:5", "", "", "198.51.100.9"},
      {"IPv4-mapped trusted peer", "[::ffff:10.1.1.1]:5", "203.0.113.7", "", "203.0.113.7"},
      {"IPv6 peer canonical", "[2001:DB8:0:0::1]:5", "", "", "2001:db8::1"},
      {"spaces around the peer", " 198.51.100.9:4000 ", "", "", "198.51.100.9"},
      {"peer without a port", "198.51.100.9", "", "", ""},
      {"peer that is no IP", "host:80", "203.0.113.7", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientIP(c.remote, c.xff, c.xri, proxies), c.want) << c.name;
  }
  // With an empty set no peer is trusted, so the header is ignored even from an address that the
  // table above trusts.
  EXPECT_EQ(ClientIP("10.0.0.2:1", "203.0.113.7", "", TrustedProxies()), "10.0.0.2");
}

}  // namespace
