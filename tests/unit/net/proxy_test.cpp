#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace brinmoor::net {
namespace {

ProxyEnv Read(const std::map<std::string, std::string>& vars) {
  return ReadProxyEnv([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(ReadProxyEnv, LowerCaseFirstAndNoUpperCaseHttpProxy) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    ProxyEnv want;
  } cases[] = {
      {"nothing set", {}, {}},
      {"lower case",
       {{"https_proxy", "s"}, {"http_proxy", "h"}, {"all_proxy", "a"}, {"no_proxy", "n"}},
       {"s", "h", "a", "n"}},
      {"upper case, HTTP_PROXY ignored",
       {{"HTTPS_PROXY", "S"}, {"HTTP_PROXY", "H"}, {"ALL_PROXY", "A"}, {"NO_PROXY", "N"}},
       {"S", "", "A", "N"}},
      {"lower case wins",
       {{"https_proxy", "s"},
        {"HTTPS_PROXY", "S"},
        {"all_proxy", "a"},
        {"ALL_PROXY", "A"},
        {"no_proxy", "n"},
        {"NO_PROXY", "N"},
        {"http_proxy", "h"},
        {"HTTP_PROXY", "H"}},
       {"s", "h", "a", "n"}},
      {"an empty lower case value is unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "S"}, {"no_proxy", ""}, {"NO_PROXY", "N"}},
       {"S", "", "", "N"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProxyEnv got = Read(c.vars);
    EXPECT_EQ(got.https_proxy, c.want.https_proxy);
    EXPECT_EQ(got.http_proxy, c.want.http_proxy);
    EXPECT_EQ(got.all_proxy, c.want.all_proxy);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
}

TEST(ProxyFor, PicksTheVariableForTheScheme) {
  struct Case {
    ProxyEnv env;
    const char* scheme;
    const char* host;  // the proxy's host; nullptr: direct
  } cases[] = {
      {{"s:1", "h:1", "a:1", ""}, "https", "s"},
      {{"s:1", "h:1", "a:1", ""}, "http", "h"},
      {{"", "h:1", "a:1", ""}, "https", "a"},
      {{"s:1", "", "a:1", ""}, "http", "a"},
      {{"  ", "", "a:1", ""}, "https", "a"},  // blank is unset
      {{"", "h:1", "", ""}, "https", nullptr},
      {{"s:1", "", "", ""}, "http", nullptr},
      {{"", "", "", ""}, "https", nullptr},
      {{"s:1", "h:1", "a:1", "api.example.com"}, "https", nullptr},
      {{"s:1", "h:1", "a:1", "other.example.com"}, "https", "s"},
      // An exempt target goes direct without the proxy being looked at.
      {{"socks5://s:1", "", "", "*"}, "https", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scheme << " https=" << c.env.https_proxy << " http=" << c.env.http_proxy
                                    << " all=" << c.env.all_proxy << " no=" << c.env.no_proxy);
    auto got = ProxyFor(c.env, {c.scheme, "api.example.com", 443});
    ASSERT_TRUE(got) << got.error().message();
    if (c.host == nullptr) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->host, c.host);
    }
  }

  // HTTP_PROXY in the environment never reaches an http target.
  auto got = ProxyFor(Read({{"HTTP_PROXY", "http://evil:80"}}), {"http", "example.com", 80});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(ProxyFor, ReadsHttpProxyUrls) {
  struct Case {
    const char* value;
    Proxy want;
  } cases[] = {
      {"http://proxy.local:3128", {"proxy.local", 3128, "", ""}},
      {"proxy.local:3128", {"proxy.local", 3128, "", ""}},  // no scheme: http://
      {"proxy.local", {"proxy.local", 1080, "", ""}},
      {"http://proxy.local", {"proxy.local", 1080, "", ""}},
      {"http://proxy.local:", {"proxy.local", 1080, "", ""}},
      {" HTTP://Proxy.Local:8080/ ", {"Proxy.Local", 8080, "", ""}},
      {"http://10.0.0.5:3128", {"10.0.0.5", 3128, "", ""}},
      {"http://[2001:db8::5]:3128", {"2001:db8::5", 3128, "", ""}},
      {"http://jane%20doe:p%40ss%3Aw%2Frd@proxy:3128", {"proxy", 3128, "jane doe", "p@ss:w/rd"}},
      {"http://token@proxy:3128", {"proxy", 3128, "token", ""}},
      {"user:pass@proxy", {"proxy", 1080, "user", "pass"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ProxyFor({c.value, "", "", ""}, {"https", "example.com", 443});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.want) << (*got)->host << " " << (*got)->port << " " << (*got)->user << " " << (*got)->password;
  }
}

TEST(ProxyFor, RefusesWhatItCannotSpeakWithoutShowingThePassword) {
  struct Case {
    ProxyEnv env;
    const char* scheme;
    const char* message;
  } cases[] = {
      {{"socks5://user:s3cret@proxy:1080", "", "", ""},
       "https",
       R"(proxy https_proxy: scheme "socks5" is not supported (http:// only))"},
      {{"", "", "socks5h://user:s3cret@proxy", ""},
       "http",
       R"(proxy all_proxy: scheme "socks5h" is not supported (http:// only))"},
      {{"", "https://user:s3cret@proxy:443", "", ""},
       "http",
       R"(proxy http_proxy: scheme "https" is not supported (http:// only))"},
      {{"http://user:s3cret@proxy:99999", "", "", ""},
       "https",
       R"(proxy https_proxy: "http://***@proxy:99999" has an invalid port)"},
      {{"http://user:s3cret@proxy:0", "", "", ""},
       "https",
       R"(proxy https_proxy: "http://***@proxy:0" has an invalid port)"},
      {{"http://user:s3cret@", "", "", ""}, "https", R"(proxy https_proxy: "http://***@" has no host)"},
      {{"", "", "http://us er:s3cret@proxy", ""}, "https", R"(proxy all_proxy: "http://***@proxy" is not a valid URL)"},
      // Unescaped "/" and "@" in the password: everything before the last "@" is hidden.
      {{"http://user:s3/c@ret@proxy", "", "", ""},
       "https",
       R"(proxy https_proxy: "http://***@proxy" is not a valid URL)"},
      {{"user:s3cret://x@proxy", "", "", ""}, "https", R"(proxy https_proxy: "***@proxy" is not a valid URL)"},
      {{"http:/proxy:3128", "", "", ""}, "https", R"(proxy https_proxy: "http:/proxy:3128" is not a valid URL)"},
      {{"http://pr%2Fxy:3128", "", "", ""}, "https", R"(proxy https_proxy: "http://pr%2Fxy:3128" is not a valid URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = ProxyFor(c.env, {c.scheme, "example.com", 443});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    for (const char* secret : {"s3cret", "s3/c", "ret@"}) {
      EXPECT_EQ(got.error().message().find(secret), std::string::npos);
    }
  }
}

TEST(NoProxyMatches, FollowsCurlRules) {
  struct Case {
    const char* no_proxy;
    const char* host;
    std::uint16_t port;
    bool exempt;
  } cases[] = {
      {"", "example.com", 443, false},
      {"*", "anything.test", 443, true},
      {"a.test, * ,b.test", "anything.test", 443, true},
      {"*.example.com", "api.example.com", 443, false},  // no wildcards beyond "*" alone
      // Host names: the host itself and its subdomains, whole labels only.
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {".example.com", "api.v1.example.com", 443, true},
      {"example.com", "notexample.com", 443, false},
      {".example.com", "notexample.com", 443, false},
      {"api.example.com", "example.com", 443, false},
      {"example.co", "example.com", 443, false},
      {"EXAMPLE.Com", "Api.example.COM", 443, true},
      {"example.com.", "api.example.com", 443, true},
      {"example.com", "example.com.", 443, true},
      // Blanks, empty entries, the list read through.
      {" ,, a.test ,\t example.com\t,", "example.com", 443, true},
      {"a.test,b.test", "c.test", 443, false},
      // IP addresses, as written or equivalent.
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"::1", "::1", 443, true},
      {"[::1]", "::1", 443, true},
      {"2001:DB8::1", "2001:db8:0:0::1", 443, true},
      {"::1", "[::1]", 443, true},
      {"10.1.2.3", "::ffff:10.1.2.3", 443, true},
      {"127.0.0.1", "localhost", 443, false},
      // CIDR ranges, for IP literals only.
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/23", "192.168.0.9", 443, true},
      {"192.168.1.0/24", "192.168.0.9", 443, false},
      {"0.0.0.0/0", "203.0.113.9", 443, true},
      {"fd00::/8", "fd12:3456::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"[fd00::]/8", "fd12::1", 443, true},
      {"fd00::/8", "10.0.0.1", 443, false},
      {"10.0.0.0/8", "fd00::1", 443, false},
      {"10.0.0.0/8", "10.example.com", 443, false},
      {"10.0.0.0/33,fd00::/129,10.0.0.0/x", "10.0.0.1", 443, false},
      // Ports: an entry with one matches that port only.
      {"example.com:8443", "api.example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"[::1]:443", "::1", 443, true},
      {"[::1]:443", "::1", 8443, false},
      {"10.1.2.3:80", "10.1.2.3", 80, true},
      {"10.0.0.0/8:80", "10.1.2.3", 8080, false},
      {"example.com:0,example.com:x", "example.com", 443, false},
      {"[::1", "::1", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.no_proxy << "\" " << c.host << ":" << c.port);
    EXPECT_EQ(NoProxyMatches(c.no_proxy, {"https", c.host, c.port}), c.exempt);
  }
}

}  // namespace
}  // namespace brinmoor::net
