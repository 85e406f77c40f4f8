#include "net/proxy.h"

#include <initializer_list>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "base/ip.h"

namespace brinmoor::net {
namespace {

// The port of a proxy URL that names none: 1080, which proxy settings shared
// with the operators' other tools (curl among them) already assume.
constexpr std::uint16_t kDefaultProxyPort = 1080;

// One no_proxy entry taken apart; the pieces still need checking.
struct Entry {
  std::string_view host;                   // no brackets, no prefix length
  std::optional<std::string_view> prefix;  // the CIDR prefix length
  std::optional<std::string_view> port;
};

// "[v6]", "[v6]:port", "[v6/n]" and "[v6]/n"; otherwise a single colon
// separates a port, and text with more colons is an unbracketed IPv6 address
// (or range), whose last group could not be told from a port.
std::optional<Entry> SplitEntry(std::string_view text) {
  Entry e;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    e.host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() == '/') {
      const size_t colon = rest.find(':');
      e.prefix = rest.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      e.port = rest.substr(1);
    }
  } else {
    e.host = text;
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
      e.host = text.substr(0, colon);
      e.port = text.substr(colon + 1);
    }
  }
  if (const size_t slash = e.host.find('/'); slash != std::string_view::npos) {
    if (e.prefix) return std::nullopt;
    e.prefix = e.host.substr(slash + 1);
    e.host = e.host.substr(0, slash);
  }
  return e;
}

// `host` is lower case without a trailing dot; `host_ip` is set when it is
// an IP address. An entry that cannot be read matches nothing, so that one
// slip in a shared no_proxy does not send everything direct.
bool EntryMatches(std::string_view text, std::string_view host, const std::optional<IP>& host_ip, std::uint16_t port) {
  auto e = SplitEntry(text);
  if (!e) return false;
  if (e->port) {
    auto p = ParsePort(*e->port);
    if (!p || *p == 0 || *p != port) return false;
  }
  if (e->prefix) {
    Result<IPNet> net = ParseIPNet(std::string(e->host) + "/" + std::string(*e->prefix));
    return net && host_ip && net->Contains(*host_ip);
  }
  if (auto addr = ParseIP(e->host)) return host_ip && *host_ip == *addr;
  std::string name = LowerAscii(e->host);
  if (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (host == name) return true;
  // A subdomain, whole labels only: "api.example.com", never "notexample.com".
  return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

bool IsScheme(std::string_view s) {
  if (s.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s.front())) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsHostName(std::string_view s) {
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The proxy text as written, with all of its user information as "***": the
// password must never reach a log, and some proxies take a token as the user.
// The last "@" is taken, as a password may hold an unescaped one.
std::string Redact(std::string_view text) {
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  // A scheme is kept to help the reader; text before "://" that is no scheme
  // may well be the password itself.
  size_t start = text.find("://");
  start = start == std::string_view::npos || start > at || !IsScheme(text.substr(0, start)) ? 0 : start + 3;
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

Result<std::optional<Proxy>> ParseProxy(std::string_view variable, std::string_view value) {
  const std::string_view text = Trim(value);
  std::string url;
  if (const size_t sep = text.find("://"); sep == std::string_view::npos) {
    // A slip like "http:/proxy" would otherwise read as host "http".
    if (text.find(":/") != std::string_view::npos) {
      return Errorf("proxy %s: %q is not a valid URL", variable, Redact(text));
    }
    url = "http://" + std::string(text);  // curl takes a proxy without a scheme as http://
  } else {
    const std::string_view scheme = text.substr(0, sep);
    if (!IsScheme(scheme)) return Errorf("proxy %s: %q is not a valid URL", variable, Redact(text));
    if (!EqualFoldAscii(scheme, "http")) {
      return Errorf("proxy %s: scheme %q is not supported (http:// only)", variable, scheme);
    }
    url = text;
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Errorf("proxy %s: %q is not a valid URL", variable, Redact(text));
  const boost::urls::url_view& u = *parsed;
  // The path check is for Boost.URL 1.81, which reads "http://user:pa/ss@host"
  // as host "user" and path "pa/ss@host" where the port should have failed.
  const std::string_view path = u.encoded_path();
  if ((!path.empty() && path.front() != '/') ||
      (u.host_type() != boost::urls::host_type::name && u.host_type() != boost::urls::host_type::ipv4 &&
       u.host_type() != boost::urls::host_type::ipv6)) {
    return Errorf("proxy %s: %q is not a valid URL", variable, Redact(text));
  }
  Proxy proxy;
  proxy.host = u.host_address();
  if (proxy.host.empty()) return Errorf("proxy %s: %q has no host", variable, Redact(text));
  // A name is percent-decoded, and "%2F" or "%00" must not reach the resolver.
  if (u.host_type() == boost::urls::host_type::name && !IsHostName(proxy.host)) {
    return Errorf("proxy %s: %q is not a valid URL", variable, Redact(text));
  }
  proxy.port = kDefaultProxyPort;
  // An empty port ("proxy:") is the default one, as in any URL. A path is
  // ignored, so that "http://proxy:3128/", as operators often write it, works.
  if (u.has_port() && !u.port().empty()) {
    auto port = ParsePort(u.port());
    if (!port || *port == 0) return Errorf("proxy %s: %q has an invalid port", variable, Redact(text));
    proxy.port = *port;
  }
  proxy.user = u.user();
  proxy.password = u.password();
  return std::optional<Proxy>(std::move(proxy));
}

}  // namespace

ProxyEnv ReadProxyEnv(const std::function<const char*(const char*)>& lookup) {
  const auto read = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = lookup(name);
      if (value != nullptr && *value != '\0') return std::string(value);
    }
    return std::string();
  };
  ProxyEnv env;
  env.https_proxy = read({"https_proxy", "HTTPS_PROXY"});
  // HTTP_PROXY is left out on purpose: a CGI program gets the request's
  // "Proxy:" header in it, so a client could choose the proxy (httpoxy).
  env.http_proxy = read({"http_proxy"});
  env.all_proxy = read({"all_proxy", "ALL_PROXY"});
  env.no_proxy = read({"no_proxy", "NO_PROXY"});
  return env;
}

Result<std::optional<Proxy>> ProxyFor(const ProxyEnv& env, const Origin& target) {
  if (NoProxyMatches(env.no_proxy, target)) return std::optional<Proxy>();
  if (EqualFoldAscii(target.scheme, "https") && !Trim(env.https_proxy).empty()) {
    return ParseProxy("https_proxy", env.https_proxy);
  }
  if (EqualFoldAscii(target.scheme, "http") && !Trim(env.http_proxy).empty()) {
    return ParseProxy("http_proxy", env.http_proxy);
  }
  if (!Trim(env.all_proxy).empty()) return ParseProxy("all_proxy", env.all_proxy);
  return std::optional<Proxy>();
}

bool NoProxyMatches(std::string_view no_proxy, const Origin& target) {
  std::string_view host = target.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower = LowerAscii(host);
  // "example.com." is the same host as "example.com".
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  const std::optional<IP> host_ip = ParseIP(lower);
  while (!no_proxy.empty()) {
    const size_t comma = no_proxy.find(',');
    const std::string_view entry = Trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (EntryMatches(entry, lower, host_ip, target.port)) return true;
  }
  return false;
}

}  // namespace brinmoor::net
