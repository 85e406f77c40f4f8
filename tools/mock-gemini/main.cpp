// mock-gemini: a stand-in for the Gemini REST API's streamGenerateContent on
// loopback, for tests, benchmarks and the demo. See README.md for the
// scripting directives.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/format.h"
#include "handler.h"
#include "recorder.h"
#include "script.h"
#include "server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: mock-gemini [--listen HOST:PORT] [--cert FILE --key FILE] [--key-expected KEY]\n"
    "                   [--script \"key=value flag ...\"] [--record FILE] [--quiet]\n";

// Port 0 and loopback stand when --listen is absent; the ready line in main prints server.port()
// and not this field.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string cert_file;
  std::string key_file;
  std::string key_expected;
  std::string script;
  std::string record;
  bool quiet = false;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "mock-gemini: %s\n%.*s", message.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

brinmoor::Error ParseListen(std::string_view text, Options& options) {
  // Splitting at the last colon leaves colons in the host alone: "::1:8080" gives host "::1" and
  // port "8080".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return brinmoor::Errorf("--listen wants HOST:PORT, got %q", text);
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit and still reports success, so the end check is what
  // refuses "80x"; an empty port fails through ec. The range must be tested before the cast, which
  // would turn 65536 into 0.
  if (ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return brinmoor::Errorf("--listen wants HOST:PORT, got %q", text);
  }
  options.host = std::string(text.substr(0, colon));
  // ":8080" has an empty host and so means loopback.
  if (options.host.empty()) options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(value);
  return {};
}

// Gives an error text, empty on success.
std::string ParseArgs(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inline_value = false;
    // The first '=' splits, so "--script=chunks=3" yields option "--script" and value "chunks=3".
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    if (arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    // Not an error text: main compares for this word, prints the usage to stdout and exits 0.
    if (arg == "--help" || arg == "-h") return "help";
    std::string* target = nullptr;
    if (arg == "--cert")
      target = &options.cert_file;
    else if (arg == "--key")
      target = &options.key_file;
    else if (arg == "--key-expected")
      target = &options.key_expected;
    else if (arg == "--script")
      target = &options.script;
    else if (arg == "--record")
      target = &options.record;
    else if (arg != "--listen")
      return "unknown option " + arg;
    // The flag, not an empty value, decides: "--record=" passes an empty string and leaves the
    // next argument alone.
    if (!inline_value) {
      if (i + 1 >= argc) return "option " + arg + " needs a value";
      value = argv[++i];
    }
    if (target != nullptr) {
      *target = value;
    } else if (auto err = ParseListen(value, options)) {
      return err.message();
    }
  }
  return "";
}

// Each stream holds a descriptor; take all the system allows.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  // Raising the soft limit up to the hard one needs no privilege; if it fails, the old limit stays
  // and the program goes on.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (std::string err = ParseArgs(argc, argv, options); !err.empty()) {
    if (err == "help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    return UsageError(err);
  }
  auto script = mock_gemini::ParseScript(options.script);
  if (!script) return UsageError("--script: " + script.error().message());

  // Without this, writing to a connection the client has closed could kill the process by signal;
  // now the write fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  RaiseOpenFilesLimit();

  mock_gemini::Recorder recorder;
  if (!options.record.empty()) {
    if (auto err = recorder.Open(options.record)) {
      std::fprintf(stderr, "mock-gemini: %s\n", err.message().c_str());
      return 1;
    }
  }
  // The handler keeps a reference to the recorder, so the recorder is declared first and destroyed
  // after it.
  mock_gemini::Handler handler(mock_gemini::Config{options.key_expected, *script, options.quiet}, recorder);

  boost::asio::io_context io(1);
  mock_gemini::Server server(io, handler);
  if (auto err = server.Listen(options.host, options.port, options.cert_file, options.key_file)) {
    std::fprintf(stderr, "mock-gemini: %s\n", err.message().c_str());
    return 1;
  }
  // Written after Listen succeeds, with the port from the server, so a parent process can read
  // where to connect. write skips stdio buffering, which would hold the line back on a pipe.
  std::string ready = brinmoor::Sprintf("listening on %s:%d\n", options.host, server.port());
  if (write(STDOUT_FILENO, ready.data(), ready.size()) < 0) return 1;

  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  server.Start();
  io.run();
  return 0;
}
