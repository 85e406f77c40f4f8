/*
 * Measures how long a server command takes from launch to its first complete 200 answer.
 * TimeStartup forks and execs the command, then alternates one request on a new connection with a
 * check that the child still runs, until an answer, an early exit or the time limit. A started
 * child is reaped either by that check or by Stop.
 */
#include "startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "response_reader.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// One GET on a fresh connection; true on a complete 200 answer.
bool AskOnce(const StartupOptions& o) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(o.port);
  inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\nConnection: close\r\n\r\n";
    // A short write counts as a failed attempt, and the caller tries again on a new connection.
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      ResponseReader reader([](std::string_view) {});
      char buf[16384];
      while (reader.state() == ResponseReader::State::kHead || reader.state() == ResponseReader::State::kBody) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          reader.Eof();
          break;
        }
        reader.Feed(buf, static_cast<std::size_t>(n));
      }
      ok = reader.state() == ResponseReader::State::kDone && reader.status() == 200;
    }
  }
  close(fd);
  return ok;
}

// Polls 200 times, 10 ms apart, so the child has about two seconds to leave on SIGTERM. SIGKILL
// cannot be caught, so the last wait may block.
void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

StartupResult TimeStartup(const StartupOptions& o) {
  StartupResult result;
  if (o.command.empty()) {
    result.error = "no command";
    return result;
  }
  std::vector<char*> argv;
  // The pointers borrow the strings of o.command, so these must stay unchanged until the exec.
  for (const std::string& a : o.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int out = open(o.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    result.error = "cannot open " + o.output_file;
    return result;
  }

  const Clock::time_point started = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // Descriptors made by dup2 do not carry close-on-exec, so the output file stays open across
    // the exec as 1 and 2.
    dup2(out, 1);
    dup2(out, 2);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; the parent then sees a server that exited early.
    _exit(127);
  }
  close(out);
  if (pid < 0) {
    result.error = "fork failed";
    return result;
  }
  const Clock::time_point limit = started + std::chrono::microseconds(static_cast<long>(o.timeout_seconds * 1e6));
  while (Clock::now() < limit) {
    ++result.attempts;
    if (AskOnce(o)) {
      result.ok = true;
      result.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    // This wait reaps the child, after which its pid may be reused, so return without calling
    // Stop.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      result.error = "the server exited before answering";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!result.ok) result.error = "no answer in time";
  Stop(pid);
  return result;
}

}  // namespace bench
