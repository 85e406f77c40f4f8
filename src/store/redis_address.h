// The address of a Redis server as an operator writes it:
// redis://[user:password@]host:port[/db] or unix:///path. The password is
// kept for the link's AUTH and never shown: Shown() and every error text
// leave it out. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brinmoor::store {

struct RedisAddress {
  std::string host = {};       // empty for a Unix socket
  std::string port = {};       // "6379" unless written
  std::string unix_path = {};  // empty for TCP
  std::string user = {};       // empty: AUTH with the password alone (the default user)
  std::string password = {};   // empty: no AUTH
  int db = 0;

  // The address as records show it, the password replaced by "***".
  std::string Shown() const;
};

// The address of `url`, or an error that names what is wrong without
// repeating the text (which may hold a password).
Result<RedisAddress> ParseRedisAddress(std::string_view url);

}  // namespace brinmoor::store
