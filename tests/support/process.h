// Test support: start a program as a child process with its standard output
// and error captured in files, wait for it, and clean up on destruction.
// Also a temporary directory and a free loopback port. Single-threaded use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// A directory under /tmp, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to path()/rel, creating parent directories.
  std::string Write(const std::string& rel, const std::string& content) const;
  std::string Mkdir(const std::string& rel) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);  // "" when missing

class Process {
 public:
  struct Options {
    std::vector<std::string> args;                           // args[0] is the program
    std::map<std::string, std::optional<std::string>> env;   // nullopt removes a variable
    std::string cwd;                                         // "" keeps the current one
    bool clear_env = false;                                  // start from an empty environment
  };
  explicit Process(Options options);
  ~Process();  // kills (SIGKILL) and reaps a running child
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output holds `text`; false on timeout or exit.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  // Waits for the exit; the exit code, 128+signal, or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = 10s);
  bool Running();
  void Signal(int sig) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string out_path_, err_path_;
  TempDir dir_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = 10s);

// Environment for the service: the key, the base URL of the model, and no
// proxies or stray settings from the developer's shell.
std::map<std::string, std::optional<std::string>> ServiceEnv(const std::string& base_url = "http://127.0.0.1:9");

// Starts build/brinmoor listening on a free loopback port with `args` added
// after "-listen 127.0.0.1:PORT"; waits until it accepts connections.
class Service {
 public:
  Service(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env, std::string cwd = "");
  int port() const { return port_; }
  Process& process() { return *process_; }
  bool ok() const { return ok_; }

 private:
  int port_;
  bool ok_ = false;
  std::unique_ptr<Process> process_;
};

}  // namespace test_support
