/*
 * Starts child programs with their output sent to files, and finds out from /proc which TCP ports
 * they hold. Wait, Running and the destructor share pid_, status_ and reaped_, so that the child
 * is reaped once and its exit status stays at hand. WaitForListeningPort polls the socket tables
 * while the child runs; Service and StartOnFreePort both rest on it to know when a program is
 * ready.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

Process::Process(Options options) {
  out_path_ = dir_.path() + "/stdout";
  err_path_ = dir_.path() + "/stderr";

  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Applied after the inherited variables, so that a value here replaces the inherited one and
  // nullopt takes it out.
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These arrays point into env_strings and options.args, so neither may change before the exec.
  // They are filled ahead of the fork because the child of a threaded process should not allocate
  // memory between fork and exec.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : options.args) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Closed by the exec: once it reads as ended, the child runs the program
  // and no longer holds this process's descriptors (a test's listening
  // socket must not pass for the child's own).
  int exec_done[2];
  if (pipe2(exec_done, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // _exit skips the exit handlers and stream buffers copied from the parent. Wait reports 126 or
    // 127 like any other exit code.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its own write end first, or the read below would never see the end of the
  // pipe. That end comes with a successful exec, and equally when the child exits with 126 or 127.
  close(exec_done[1]);
  char byte;
  while (read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {}
  close(exec_done[0]);
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so no signal may go to it. The waitpid
  // after the kill keeps a zombie from staying behind.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(text) != std::string::npos) return true;
    if (reaped_) return false;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for text that arrived during the final sleep.
  return Stdout().find(text) != std::string::npos;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    // Checked after waitpid, so even a zero timeout notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
  // status_ outlives the reaping, so a repeated call gives the same answer at once. A child ended
  // by SIGKILL gives 128 + 9 = 137.
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

bool Process::Running() {
  if (reaped_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  // This look reaps an ended child; its status is kept for a later Wait.
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

void Process::Signal(int sig) const {
  if (!reaped_) kill(pid_, sig);
}

// The tables under net/ list the sockets of the whole network namespace, not of one process. So
// the inodes behind the process's descriptors are gathered first, and only table rows with one of
// those inodes are kept.
std::vector<TcpSocket> TcpSocketsOf(pid_t pid) {
  std::set<std::string> inodes;  // "socket:[inode]" of the process's descriptors
  std::error_code ec;
  // With ec, a process that has already gone gives an empty loop instead of an exception.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(fd.path(), link_ec);
    // A descriptor may be closed between the listing and this lookup; it is then passed over.
    if (!link_ec && target.string().starts_with("socket:[")) inodes.insert(target.string());
  }
  std::vector<TcpSocket> sockets;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (inodes.count("socket:[" + inode + "]") == 0) continue;
      // The local field reads like "0100007F:1F90": the hex digits after the colon give port 8080.
      // State 0A is the kernel's code for a listening socket.
      sockets.push_back(
          {.local_port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16), .listening = state == "0A"});
    }
  }
  return sockets;
}

int ListeningPort(pid_t pid) {
  for (const TcpSocket& s : TcpSocketsOf(pid)) {
    if (s.listening) return s.local_port;
  }
  return 0;
}

int ClientConnections(pid_t pid, int port) {
  int n = 0;
  // An accepted connection keeps the listener's port as its local port, which sets it apart from
  // connections the process opened itself.
  for (const TcpSocket& s : TcpSocketsOf(pid)) n += !s.listening && s.local_port == port ? 1 : 0;
  return n;
}

int WaitForListeningPort(Process& process, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && process.Running()) {
    if (const int port = ListeningPort(process.pid())) return port;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

ReservedPort::ReservedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 here, so the kernel picks a free port and getsockname tells which.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

ReservedPort::~ReservedPort() { close(fd_); }

std::unique_ptr<Process> StartOnFreePort(const std::function<std::unique_ptr<Process>(int port)>& start, int* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int candidate;
    {
      ReservedPort reserved;  // a port the kernel hands out, let go just before the start
      candidate = reserved.port();
    }
    std::unique_ptr<Process> process = start(candidate);
    // A process that fails this test is destroyed, and so killed, at the end of the turn, before
    // the next candidate is tried. *port is written only on success.
    if (WaitForListeningPort(*process) == candidate) {
      *port = candidate;
      return process;
    }
  }
  return nullptr;
}

std::map<std::string, std::optional<std::string>> ServiceEnv(const std::string& base_url) {
  return {
      {"GOOGLE_AI_KEY", "test-key-0123456789"},
      {"GOOGLE_AI_BASE_URL", base_url},
      {"TZ", "UTC"},
      {"TRUSTED_PROXIES", std::nullopt},
      {"BRINMOOR_MODE", std::nullopt},
      {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"BRINMOOR_ADMIN_LISTEN", std::nullopt},
      {"BRINMOOR_MAX_EXCHANGES", std::nullopt},
      {"BRINMOOR_CLIENT_EXCHANGES", std::nullopt},
      {"BRINMOOR_CLIENT_RATE", std::nullopt},
      {"BRINMOOR_MAX_CHAT_BYTES", std::nullopt},
      {"BRINMOOR_MAX_CHAT_MEMORY", std::nullopt},
  };
}

Service::Service(Options options) {
  Process::Options o;
  if (options.open_files > 0) {
    // The program and its arguments follow as $0 and "$@", which spares them any quoting. exec
    // puts the service in the shell's place under the same pid, so the port lookup and signals
    // reach the service itself. Plain ulimit -n sets both the soft and the hard limit.
    o.args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(options.open_files) + " && exec \"$0\" \"$@\""};
  }
  o.args.insert(o.args.end(), {BRINMOOR_BIN, "-listen", "127.0.0.1:0"});
  o.args.insert(o.args.end(), options.args.begin(), options.args.end());
  o.env = std::move(options.env);
  o.cwd = std::move(options.cwd);
  process_ = std::make_unique<Process>(std::move(o));
  port_ = WaitForListeningPort(*process_);
  ok_ = port_ > 0;
}

}  // namespace test_support
