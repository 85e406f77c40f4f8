/*
 * Runs redis-server as a child process and queries it through redis-cli. The constructor settles
 * the port, and Restart and Cli reuse it, so a URL handed out earlier stays good across a restart.
 * Keys and HashSum parse the lines that Cli returns.
 */
#include "support/redis_server.h"

#include <signal.h>

#include <sstream>

namespace test_support {

RedisServer::RedisServer(std::string password) : password_(std::move(password)) {
  process_ = StartOnFreePort([this](int port) { return StartOn(port); }, &port_);
}

std::unique_ptr<Process> RedisServer::StartOn(int port) const {
  return std::make_unique<Process>(Process::Options{
      .args = {kRedisServer, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
               "--dir", dir_.path(), "--requirepass", password_, "--logfile", ""}});
}

std::string RedisServer::URL() const { return "redis://:" + password_ + "@127.0.0.1:" + std::to_string(port_); }

void RedisServer::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  // Restart starts a new server on this port next, so the old process must have ended first.
  process_->Wait();
  process_.reset();
}

bool RedisServer::Restart() {
  Stop();
  process_ = StartOn(port_);
  // Coming up on another port counts as a failure too; dropping the process then makes ok() false.
  if (WaitForListeningPort(*process_) == port_) return true;
  process_.reset();
  return false;
}

// Needs a process: after Stop or a failed Restart, process_ is null.
void RedisServer::Pause() const { process_->Signal(SIGSTOP); }

void RedisServer::Resume() const { process_->Signal(SIGCONT); }

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kRedisCli, "-p", std::to_string(port_), "--no-auth-warning", "-a", password_};
  argv.insert(argv.end(), args.begin(), args.end());
  Process cli(Process::Options{.args = argv});
  cli.Wait();
  return cli.Stdout();
}

std::vector<std::string> RedisServer::Keys(const std::string& prefix) const {
  // The prefix becomes part of a glob, so a * or [ in it acts as a wildcard.
  std::istringstream lines(Cli({"--scan", "--pattern", prefix + "*"}));
  std::vector<std::string> keys;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) keys.push_back(line);
  }
  return keys;
}

std::int64_t RedisServer::HashSum(const std::string& key) const {
  std::istringstream lines(Cli({"HVALS", key}));
  std::int64_t sum = 0;
  for (std::string line; std::getline(lines, line);) {
    // Values 3 and 4 give 7. Blank lines are skipped because stoll throws on them.
    if (!line.empty()) sum += std::stoll(line);
  }
  return sum;
}

}  // namespace test_support
