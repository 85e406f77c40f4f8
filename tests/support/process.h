// Test support: start a program as a child process with its standard output
// and error captured in files, wait for it, and clean up on destruction.
// Also a temporary directory and a free loopback port. Single-threaded use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

using namespace std::chrono_literals;

class Process {
 public:
  struct Options {
    std::vector<std::string> args = {};                          // args[0] is the program
    std::map<std::string, std::optional<std::string>> env = {};  // nullopt removes a variable
    std::string cwd = {};                                        // "" keeps the current one
    bool clear_env = false;                                      // start from an empty environment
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

// Ports. A program under test listens on port 0 and the test reads the port
// it got from /proc, so that no port passes from one process to another
// (which races under ctest -j). Programs that cannot listen on port 0 start
// through StartOnFreePort.

// The TCP sockets that process `pid` holds (from /proc).
struct TcpSocket {
  int local_port = 0;
  bool listening = false;
};
std::vector<TcpSocket> TcpSocketsOf(pid_t pid);
// A TCP port on which process `pid` listens; 0 when none.
int ListeningPort(pid_t pid);
// Connections accepted on `port` that process `pid` still holds: 0 once a
// server has let every client go.
int ClientConnections(pid_t pid, int port);
// Waits until `process` listens on a TCP port and gives it; 0 when the
// process ends or `timeout` passes first.
int WaitForListeningPort(Process& process, std::chrono::milliseconds timeout = 10s);

// A port on 127.0.0.1 bound and held but not listening: a connection to it
// is refused, and no other socket can take it while this lives.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// For a program that takes its port from its configuration: `start` starts
// it on the port given; when the program ends instead of listening there
// (another process took the port meanwhile), it is tried again on another.
// Gives the process, or null after a few failed tries.
std::unique_ptr<Process> StartOnFreePort(const std::function<std::unique_ptr<Process>(int port)>& start, int* port);

// Environment for the service: the key, the base URL of the model, and no
// proxies or stray settings from the developer's shell.
std::map<std::string, std::optional<std::string>> ServiceEnv(const std::string& base_url = "http://127.0.0.1:9");

// Starts build/brinmoor with "-listen 127.0.0.1:0" and then `args`; waits
// until it listens and takes its port.
class Service {
 public:
  struct Options {
    std::vector<std::string> args = {};                          // after "-listen 127.0.0.1:0"
    std::map<std::string, std::optional<std::string>> env = {};  // as Process::Options has it
    std::string cwd = {};
    int open_files = 0;  // a hard limit on descriptors that the service cannot raise; 0: none
  };
  explicit Service(Options options);
  Service(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env, std::string cwd = "")
      : Service(Options{.args = std::move(args), .env = std::move(env), .cwd = std::move(cwd)}) {}
  int port() const { return port_; }
  Process& process() { return *process_; }
  bool ok() const { return ok_; }

 private:
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<Process> process_;
};

}  // namespace test_support
