// Test support: a real redis-server (Debian's) on a free loopback port, with
// its own temporary folder, no persistence and a password; it can be
// stopped and started again on the same port. redis-cli reads and changes
// what it holds. Tests that use it start with REQUIRE_TOOL(kRedisServer).
// Single-threaded use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace test_support {

inline constexpr const char* kRedisServer = "/usr/bin/redis-server";
inline constexpr const char* kRedisCli = "/usr/bin/redis-cli";

class RedisServer {
 public:
  explicit RedisServer(std::string password);
  bool ok() const { return process_ != nullptr; }
  int port() const { return port_; }
  // "redis://:<password>@127.0.0.1:<port>".
  std::string URL() const;

  // Stops the server (SIGTERM) and waits for its end: connections to it close.
  void Stop();
  // Starts it again on its port, empty; whether it listens there.
  bool Restart();
  // Freezes the server (SIGSTOP): it holds its connections and answers
  // nothing until Resume (SIGCONT).
  void Pause() const;
  void Resume() const;

  // redis-cli's output for the command `args`, one line per value.
  std::string Cli(const std::vector<std::string>& args) const;
  // The keys whose name starts with `prefix`.
  std::vector<std::string> Keys(const std::string& prefix) const;
  // The sum of the values of the hash `key` (0 when it does not exist).
  std::int64_t HashSum(const std::string& key) const;

 private:
  std::unique_ptr<Process> StartOn(int port) const;

  std::string password_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace test_support
