// Start-up timing: starts a server process and asks it for one page over and
// over until the first answer comes. Blocking; call from the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct StartupOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/";
  std::vector<std::string> command;       // program and arguments
  std::string output_file = "/dev/null";  // the server's standard output and error
  double timeout_seconds = 10;
};

struct StartupResult {
  bool ok = false;
  double milliseconds = 0;  // exec to the first complete 200 answer
  int attempts = 0;
  std::string error;
};

// Starts the command, times its first answer, then stops it (SIGTERM, then
// SIGKILL) and reaps it.
StartupResult TimeStartup(const StartupOptions& options);

}  // namespace bench
