// bench-client: the load client of the benchmarks. `load` holds many event
// streams from one thread and times every piece on receipt; `startup` times a
// server from exec to its first answer. Results are one JSON object on
// standard output.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "load.h"
#include "startup.h"

namespace {

constexpr std::string_view kUsage =
    "usage: bench-client load --target HOST:PORT [--path P] [--method M] [--header 'K: V']... [--body TEXT]\n"
    "                         [--format service|gemini] [--stamped] [--connections N]\n"
    "                         [--exchanges K | --duration SECONDS] [--ramp-ms MS] [--pieces N] [--timeout SECONDS]\n"
    "                         [--samples FILE]\n"
    "       bench-client startup --target HOST:PORT [--path P] [--output FILE] [--timeout SECONDS] -- COMMAND...\n";

// Exit status 2 marks a command line error, apart from the 1 of a run that failed. The text is
// printed with an explicit length because a string_view carries no promise of a closing null.
int Usage(const std::string& why) {
  std::fprintf(stderr, "bench-client: %s\n%.*s", why.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

bool ParseTarget(std::string_view text, std::string& host, std::uint16_t& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(text.substr(0, colon));
  auto [p, ec] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), port);
  return ec == std::errc() && p == text.data() + text.size() && port != 0;
}

// Parses through a double so that one function serves whole and fractional options. The whole text
// must be a number and not negative; for an integer type the fraction is dropped, so "2.7" gives 2
// and "0.5" gives 0. Callers that need a positive value test that themselves, after the
// conversion.
template <typename T>
bool ParseNumber(const std::string& text, T& out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || v < 0) return false;
  out = static_cast<T>(v);
  return true;
}

// Escapes quotes, backslashes and control characters; bytes from 0x80 up pass through unchanged.
// The cast to unsigned matters for those: as a signed char they would be negative and be taken for
// control characters.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Needs ascending input and returns the value at the nearest rank, without interpolation. For 5
// values and q 0.50 the rank is 0.5 x 4 + 0.5 = 2.5, cut to index 2, the middle one; for 100
// values and q 0.99 it is 98.51, cut to index 98, the second largest. Empty input gives 0.
std::int64_t Percentile(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

// Each connection takes a file descriptor, so the soft limit is raised to the hard one, which
// needs no privilege. A failure is not reported here; the run goes on with the old limit.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int RunLoadCommand(const std::vector<std::string>& args) {
  bench::LoadOptions o;
  bool have_target = false;
  std::string samples_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--stamped") {
      o.stamped = true;
      continue;
    }
    if (i + 1 >= args.size()) return Usage("option " + a + " needs a value");
    // Takes the value and moves the index past it, so a value that itself looks like an option is
    // not parsed as one. Flags without a value must be handled above this point.
    const std::string& v = args[++i];
    bool ok = true;
    if (a == "--target")
      ok = have_target = ParseTarget(v, o.host, o.port);
    else if (a == "--path")
      o.path = v;
    else if (a == "--method")
      o.method = v;
    else if (a == "--header")
      o.headers.push_back(v);
    else if (a == "--body")
      o.body = v;
    else if (a == "--format") {
      ok = v == "service" || v == "gemini";
      o.format = v == "gemini" ? bench::Format::kGemini : bench::Format::kService;
    } else if (a == "--connections")
      ok = ParseNumber(v, o.connections) && o.connections > 0;
    else if (a == "--exchanges")
      ok = ParseNumber(v, o.exchanges_per_connection) && o.exchanges_per_connection > 0;
    else if (a == "--duration")
      ok = ParseNumber(v, o.duration_seconds);
    else if (a == "--ramp-ms")
      ok = ParseNumber(v, o.ramp_ms);
    else if (a == "--pieces")
      ok = ParseNumber(v, o.expected_pieces);
    else if (a == "--timeout")
      ok = ParseNumber(v, o.timeout_seconds) && o.timeout_seconds > 0;
    else if (a == "--samples")
      samples_file = v;
    else
      return Usage("unknown option " + a);
    if (!ok) return Usage("bad value for " + a + ": " + v);
  }
  if (!have_target) return Usage("--target is required");

  bench::LoadResult r = bench::RunLoad(o);
  if (!samples_file.empty()) {
    // One line per piece: receive time and latency, both in microseconds.
    if (FILE* f = std::fopen(samples_file.c_str(), "w")) {
      for (std::size_t i = 0; i < r.latencies_us.size() && i < r.received_us.size(); ++i) {
        std::fprintf(f, "%lld %lld\n", static_cast<long long>(r.received_us[i]),
                     static_cast<long long>(r.latencies_us[i]));
      }
      std::fclose(f);
    }
  }
  // Keeps the latencies of pieces received while every stream was live: from the last first piece
  // up to, but not including, the first end. With these at 2,000,000 and 5,000,000 µs the window
  // is 3 s. When the first end comes before the last start, nothing is kept and the window is 0.
  std::vector<std::int64_t> steady;
  for (std::size_t i = 0; i < r.latencies_us.size() && i < r.received_us.size(); ++i) {
    if (r.received_us[i] >= r.all_live_us && r.received_us[i] < r.first_done_us) steady.push_back(r.latencies_us[i]);
  }
  std::sort(steady.begin(), steady.end());
  const double window = r.first_done_us > r.all_live_us ? (r.first_done_us - r.all_live_us) / 1e6 : 0;
  // Sorting breaks the pairing with received_us, so the samples file and the steady selection must
  // be finished before this.
  std::sort(r.latencies_us.begin(), r.latencies_us.end());
  std::sort(r.first_event_us.begin(), r.first_event_us.end());
  // Counts only the exchanges that passed; failed ones still lengthen the elapsed time.
  const double rate = r.elapsed_seconds > 0 ? static_cast<double>(r.exchanges_ok) / r.elapsed_seconds : 0;
  std::printf(
      "{\"connections\":%d,\"connect_errors\":%d,\"exchanges_ok\":%lld,\"exchanges_failed\":%lld,"
      "\"pieces\":%lld,\"out_of_order\":%lld,\"timed_out\":%lld,\"elapsed_s\":%.3f,\"exchanges_per_s\":%.1f,"
      "\"latency_us\":{\"n\":%zu,\"p50\":%lld,\"p99\":%lld,\"max\":%lld,\"min\":%lld},"
      "\"steady_latency_us\":{\"n\":%zu,\"p50\":%lld,\"p99\":%lld,\"max\":%lld,\"window_s\":%.3f},"
      "\"first_event_us\":{\"n\":%zu,\"p50\":%lld,\"p99\":%lld,\"max\":%lld},\"first_error\":%s}\n",
      r.connections, r.connect_errors, static_cast<long long>(r.exchanges_ok),
      static_cast<long long>(r.exchanges_failed), static_cast<long long>(r.pieces),
      static_cast<long long>(r.out_of_order), static_cast<long long>(r.timed_out), r.elapsed_seconds, rate,
      r.latencies_us.size(), static_cast<long long>(Percentile(r.latencies_us, 0.50)),
      static_cast<long long>(Percentile(r.latencies_us, 0.99)),
      static_cast<long long>(r.latencies_us.empty() ? 0 : r.latencies_us.back()),
      static_cast<long long>(r.latencies_us.empty() ? 0 : r.latencies_us.front()), steady.size(),
      static_cast<long long>(Percentile(steady, 0.50)), static_cast<long long>(Percentile(steady, 0.99)),
      static_cast<long long>(steady.empty() ? 0 : steady.back()), window, r.first_event_us.size(),
      static_cast<long long>(Percentile(r.first_event_us, 0.50)),
      static_cast<long long>(Percentile(r.first_event_us, 0.99)),
      static_cast<long long>(r.first_event_us.empty() ? 0 : r.first_event_us.back()),
      JsonString(r.first_error).c_str());
  return r.exchanges_failed == 0 && r.connect_errors == 0 ? 0 : 1;
}

int RunStartupCommand(const std::vector<std::string>& args) {
  bench::StartupOptions o;
  bool have_target = false;
  std::size_t i = 0;
  // Options end at the first "--"; what follows belongs to the command, even where it looks like
  // an option of this program.
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return Usage("option " + a + " needs a value");
    const std::string& v = args[++i];
    bool ok = true;
    if (a == "--target")
      ok = have_target = ParseTarget(v, o.host, o.port);
    else if (a == "--path")
      o.path = v;
    else if (a == "--output")
      o.output_file = v;
    else if (a == "--timeout")
      ok = ParseNumber(v, o.timeout_seconds) && o.timeout_seconds > 0;
    else
      return Usage("unknown option " + a);
    if (!ok) return Usage("bad value for " + a + ": " + v);
  }
  if (!have_target) return Usage("--target is required");
  // Without a "--" the index stands at the end and the command stays empty, which the next test
  // reports.
  if (i < args.size()) o.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
  if (o.command.empty()) return Usage("startup needs -- COMMAND");

  const bench::StartupResult r = bench::TimeStartup(o);
  std::printf("{\"ok\":%s,\"startup_ms\":%.3f,\"attempts\":%d,\"error\":%s}\n", r.ok ? "true" : "false", r.milliseconds,
              r.attempts, JsonString(r.error).c_str());
  return r.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // With the signal ignored, a write to a closed socket or pipe returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  RaiseOpenFilesLimit();
  if (argc < 2) return Usage("no command");
  const std::string command = argv[1];
  // The test of argc above keeps this range valid; with just a command name it is empty.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "load") return RunLoadCommand(args);
  if (command == "startup") return RunStartupCommand(args);
  return Usage("unknown command " + command);
}
