/*
 * Turns a Redis URL into the fields of a RedisAddress, and those fields back into text fit for a
 * log. ParseRedisAddress lets Boost.URL split the text, then goes by scheme: a unix address needs
 * only a path, while a redis one needs a host and gets a port and, through ParseDb, a database
 * number.
 */
#include "store/redis_address.h"

#include <charconv>

#include <boost/url/parse.hpp>

namespace brinmoor::store {

namespace {

constexpr int kMaxDb = 1 << 16;

// Reads "/3" as 3, and no path or a bare "/" as 0. The number must fill the rest of the path:
// "/3x" fails because parsing stops before its end.
Result<int> ParseDb(std::string_view path) {
  if (path.empty() || path == "/") return 0;
  path.remove_prefix(1);
  int db = 0;
  const auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), db);
  if (ec != std::errc() || end != path.data() + path.size() || db < 0 || db > kMaxDb) {
    return Error("the path after the port is not a database number");
  }
  return db;
}

}  // namespace

std::string RedisAddress::Shown() const {
  std::string shown = unix_path.empty() ? "redis://" : "unix://";
  if (!user.empty() || !password.empty()) shown += user + (password.empty() ? "" : ":***") + "@";
  if (!unix_path.empty()) return shown + unix_path;
  // A colon means an IPv6 host, bracketed to keep it apart from the port: ::1 and 6379 give
  // [::1]:6379.
  shown += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  shown += ":" + port;
  if (db != 0) shown += "/" + std::to_string(db);
  return shown;
}

Result<RedisAddress> ParseRedisAddress(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("not a redis:// or unix:// address");
  const boost::urls::url_view& u = *parsed;
  RedisAddress address;
  if (u.has_userinfo()) {
    address.user = u.user();
    address.password = u.password();
  }
  if (u.scheme() == "unix") {
    address.unix_path = u.path();
    if (address.unix_path.empty() || !u.host().empty()) return Error("a unix:// address is unix:///path/to/socket");
    return address;
  }
  if (u.scheme() != "redis") return Error("not a redis:// or unix:// address");
  if (u.host_type() == boost::urls::host_type::ipv6) {
    address.host = u.host_address();
    if (address.host.size() >= 2 && address.host.front() == '[')
      address.host = address.host.substr(1, address.host.size() - 2);
  } else {
    address.host = u.host();
  }
  if (address.host.empty()) return Error("the address names no host");
  address.port = u.has_port() ? std::string(u.port()) : "6379";
  if (u.has_query() || u.has_fragment()) return Error("a redis:// address has no query or fragment");
  Result<int> db = ParseDb(u.path());
  if (!db) return db.error();
  address.db = *db;
  return address;
}

}  // namespace brinmoor::store
