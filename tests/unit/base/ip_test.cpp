// IP text forms, address ranges and port numbers.
#include "base/ip.h"

#include <gtest/gtest.h>

namespace brinmoor {
namespace {

TEST(ParseIP, AcceptsIPv4AndIPv6TextOnly) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not an IP
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},  // the longer zero run is compressed
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"::192.0.2.1", "::c000:201"},
      {"1::", "1::"},
      {"192.0.2.01", nullptr},
      {"192.0.2", nullptr},
      {"192.0.2.256", nullptr},
      {"192.0.2.1.", nullptr},
      {" 192.0.2.1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"unknown", nullptr},
      {"", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIP(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(ip.has_value());
    } else {
      // Stops the test before the next line would read an empty optional.
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(FormatIP(*ip), c.canonical);
    }
  }
}

TEST(ParseIPNet, ReadsRangesAndLoneAddresses) {
  struct Case {
    const char* net;
    const char* ip;
    bool contained;
  } cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", true},  // IPv4-mapped is IPv4
      {"10.1.2.3/8", "10.200.0.1", true},       // host bits past the prefix are ignored
      {"192.168.1.0/23", "192.168.0.9", true},
      {"192.168.1.0/24", "192.168.0.9", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"010.0.0.0/008", "10.0.0.1", false},  // not an address: never matches
      {"10.0.0.0/008", "10.0.0.1", true},
      {"192.0.2.7", "192.0.2.7", true},  // a lone address: that address only
      {"192.0.2.7", "192.0.2.8", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::1", "::1", true},
      // Neither family holds the other's addresses.
      {"::/0", "192.0.2.1", false},
      {"fd00::/8", "10.0.0.1", false},
      {"0.0.0.0/0", "fd00::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.net << " " << c.ip);
    Result<IPNet> net = ParseIPNet(c.net);
    const std::optional<IP> ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(net && net->Contains(*ip), c.contained);
  }
}

// The two messages tell a bad address from a bad prefix. The prefix may be at most 32 for IPv4 and
// 128 for IPv6. Leading zeros pass up to three digits, so /008 is read as 8 in the test above,
// while /0008 is refused here.
TEST(ParseIPNet, NamesWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"proxy.local", "not an IP address or CIDR range"},
      {"", "not an IP address or CIDR range"},
      {"/8", "not an IP address or CIDR range"},
      {"[::1]/8", "not an IP address or CIDR range"},
      {"10.0.0.0/33", "bad prefix length"},
      {"2001:db8::/129", "bad prefix length"},
      {"10.0.0.0/", "bad prefix length"},
      {"10.0.0.0/8x", "bad prefix length"},
      {"1.2.3.4/-1", "bad prefix length"},
      {"10.0.0.0/0008", "bad prefix length"},
  };
  for (const auto& c : cases) {
    Result<IPNet> net = ParseIPNet(c.text);
    ASSERT_FALSE(net) << c.text;
    EXPECT_EQ(net.error().message(), c.error) << c.text;
  }
}

// Leading zeros do not count against the number, so the six digits of "000443" give 443 while the
// five of "65536" are refused. Signs, blanks and hex are refused as well.
TEST(ParsePort, TakesDecimalDigitsUpTo65535) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"80", 80},      {"0", 0},      {"65535", 65535}, {"08080", 8080},
      {"000443", 443}, {"65536", {}}, {"99999", {}},    {"4294967376", {}},  // 2^32 + 80 must not wrap to 80
      {"", {}},        {"http", {}},  {"-1", {}},       {"+80", {}},
      {" 80", {}},     {"80 ", {}},   {"8o", {}},       {"0x50", {}},
  };
  // Comparing optionals keeps port 0 apart from a refused text. The quotes in the message make
  // empty and blank-padded cases visible.
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.text), c.port) << '"' << c.text << '"';
}

}  // namespace
}  // namespace brinmoor
