/*
 * Plays many HTTP clients at once against a service on the loopback address and reports what they
 * saw. RunChats starts ChatWorker coroutines that draw calls from one shared RunState and store
 * each outcome under its call's index; they run on a single thread, so that state needs no lock. A
 * Crowd has its own io thread, where Connect opens the sockets and Watch and Drip then use them,
 * while atomic counters carry the totals to the caller. The remaining functions build chat texts
 * and take apart logs, files and /proc entries.
 */
#include "support/chat_load.h"

#include <dirent.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <list>
#include <sstream>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, which is why the
// awaits below unpack an ec.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDone = "data: [DONE]";

tcp::endpoint Loopback(int port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

// HTTP/1.1 keeps a connection open by default, so only the closing case needs a header.
// ChatCall::send_only counts bytes of this whole text, head included.
std::string RequestText(const ChatCall& call, bool keep_alive) {
  std::string r = "POST " + call.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!call.user_agent.empty()) r += "User-Agent: " + call.user_agent + "\r\n";
  if (!keep_alive) r += "Connection: close\r\n";
  r += "Content-Length: " + std::to_string(call.body.size()) + "\r\n\r\n";
  r += call.body;
  return r;
}

void Leave(tcp::socket& socket, bool reset) {
  boost::system::error_code ec;
  // Lingering with a time of zero makes close send a reset. Errors are dropped because the peer
  // may already be gone.
  if (reset) socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Holds references only, so what RunChats passes in must outlive the run. The plain counter relies
// on all workers sharing one thread.
struct RunState {
  const std::vector<ChatCall>& calls;
  std::vector<ChatOutcome>& outcomes;
  const RunOptions& options;
  size_t next = 0;
};

asio::awaitable<void> ChatWorker(RunState& st, int port) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<tcp::socket> socket;
  boost::beast::flat_buffer buffer;
  while (st.next < st.calls.size()) {
    // The index is taken and advanced with no co_await between, so two workers cannot get the same
    // call.
    const size_t index = st.next++;
    const ChatCall& call = st.calls[index];
    ChatOutcome& out = st.outcomes[index];
    // Removes the text RunChats stored beforehand; a call that no worker reaches keeps it.
    out.error.clear();
    const bool leaves_early = call.send_only >= 0 || call.read_only >= 0;
    if (!socket) {
      socket.emplace(executor);
      // Bytes left from an earlier connection would otherwise be parsed as the start of the next
      // answer.
      buffer.clear();
      auto [ec] = co_await socket->async_connect(Loopback(port), kUse);
      if (ec) {
        out.error = "connect: " + ec.message();
        socket.reset();
        continue;
      }
    }
    const std::string request = RequestText(call, !leaves_early);
    const auto start = std::chrono::steady_clock::now();
    // With a 200-byte request, send_only 10 sends 10 bytes and send_only 500 sends all 200.
    const size_t to_send =
        call.send_only >= 0 ? std::min<size_t>(static_cast<size_t>(call.send_only), request.size()) : request.size();
    auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(request.data(), to_send), kUse);
    if (write_ec) {
      out.error = "write: " + write_ec.message();
      socket.reset();
      continue;
    }
    if (call.send_only >= 0) {
      Leave(*socket, call.reset);
      socket.reset();
      continue;
    }
    if (call.read_only >= 0) {
      std::string got;
      char block[4096];
      while (got.size() < static_cast<size_t>(call.read_only)) {
        // Never asks for more than is still wanted: for read_only 5000 the first read takes at
        // most 4096 bytes, and after a full one the next takes at most 904. With read_only 0 the
        // loop is skipped.
        const size_t want = std::min(sizeof block, static_cast<size_t>(call.read_only) - got.size());
        auto [read_ec, n] = co_await socket->async_read_some(asio::buffer(block, want), kUse);
        if (read_ec) break;
        got.append(block, n);
      }
      Leave(*socket, call.reset);
      socket.reset();
      // These are raw bytes, status line and headers included, unlike the parsed body stored for a
      // whole exchange.
      if (st.options.keep_bodies) out.body = std::move(got);
      out.seconds = SecondsSince(start);
      continue;
    }
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts the parser's default size limit, which would turn a very long answer into a read
    // error.
    parser.body_limit(boost::none);
    auto [read_ec, n] = co_await bhttp::async_read(*socket, buffer, parser, kUse);
    out.seconds = SecondsSince(start);
    if (read_ec) {
      out.error = "read: " + read_ec.message();
      socket.reset();
      continue;
    }
    const auto& response = parser.get();
    out.status = response.result_int();
    const std::string& body = response.body();
    // The size is tested first so that the subtraction cannot wrap. The match is exact: a line
    // feed after the marker leaves done false.
    out.done = body.size() >= kDone.size() && body.compare(body.size() - kDone.size(), kDone.size(), kDone) == 0;
    out.content_events = Count(body, "data: {\"content\"");
    if (st.options.keep_bodies) out.body = body;
    if (!response.keep_alive()) socket.reset();
  }
}

}  // namespace

std::string ChatBody(std::string_view text) {
  boost::json::array messages;
  messages.push_back(boost::json::object{{"role", "user"}, {"content", text}});
  return boost::json::serialize(messages);
}

// The message is pasted in without escaping, so a quote or backslash in it must already be in JSON
// form.
std::string ErrorEvent(int status, std::string_view message) {
  return "data: {\"error\":{\"status\":" + std::to_string(status) + ",\"message\":\"" + std::string(message) +
         "\"}}\n\n";
}

std::vector<std::string> LevelsOf(std::string_view log, std::string_view what) {
  std::vector<std::string> out;
  for (size_t start = 0; start < log.size();) {
    // A last line without a line feed ends at the end of the log; start then lies past it and the
    // loop stops.
    const size_t nl = std::min(log.find('\n', start), log.size());
    const std::string_view line = log.substr(start, nl - start);
    start = nl + 1;
    if (line.find(what) == std::string_view::npos) continue;
    // "<time> <colour>LVL<reset> - [<tag>] <text>": the level is the first of the names.
    for (const char* level : {"DBG", "INF", "WRN", "ERR"}) {
      const size_t at = line.find(level);
      // A name counts only ahead of the tag, so "ERR" within a record's text is not mistaken for
      // its level.
      if (at != std::string_view::npos && at < line.find(" - [")) {
        out.emplace_back(level);
        break;
      }
    }
  }
  return out;
}

int Count(std::string_view text, std::string_view what) {
  // An empty pattern is found everywhere and would not move the search on, so the loop would never
  // end.
  if (what.empty()) return 0;
  int n = 0;
  // Matches do not overlap: "aa" is counted once in "aaa" and twice in "aaaa".
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::vector<std::string> FileLines(const std::string& path, bool* unterminated) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Bytes after the last line feed mean an unfinished line: "a\nb" gives two lines and true, "a\n"
  // one line and false. A file that cannot be opened gives no lines and false.
  if (unterminated) *unterminated = start < text.size();
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

ProcUsage UsageOf(pid_t pid) {
  ProcUsage usage;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* dir = opendir((base + "/fd").c_str())) {
    // Counting starts from 0 only once the folder is open; otherwise -1 remains and shows that
    // nothing was read.
    usage.fds = 0;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++usage.fds;
    }
    closedir(dir);
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kb = std::atol(line.c_str() + 6);
  }
  return usage;
}

std::vector<ChatOutcome> RunChats(int port, const std::vector<ChatCall>& calls, const RunOptions& options) {
  std::vector<ChatOutcome> outcomes(calls.size());
  for (ChatOutcome& o : outcomes) o.error = "not run (timeout)";
  asio::io_context ioc;
  RunState st{calls, outcomes, options};
  // 16 allowed and 3 calls give 3 workers; a limit of 0 still gives one.
  const int workers = std::max(1, std::min<int>(options.concurrency, static_cast<int>(calls.size())));
  for (int i = 0; i < workers; ++i) asio::co_spawn(ioc, ChatWorker(st, port), asio::detached);
  ioc.run_for(options.timeout);
  return outcomes;
}

// ---- Crowd ----

struct Crowd::Impl {
  // The guard keeps run() from returning while no connection exists yet. It is built from ioc, so
  // ioc must stay declared before it.
  explicit Impl(Crowd& owner, int port) : owner(owner), port(port), guard(asio::make_work_guard(ioc)) {
    thread = std::thread([this] { ioc.run(); });
  }
  ~Impl() {
    asio::post(ioc, [this] {
      for (tcp::socket& s : sockets) Leave(s, false);
    });
    guard.reset();
    ioc.stop();
    // The list belongs to the io thread, so it may be cleared here only after the join.
    thread.join();
    sockets.clear();
  }

  // Io thread: watches `socket` until the server closes it or it is closed here.
  asio::awaitable<void> Watch(tcp::socket& socket, std::shared_ptr<bool> gone) {
    char sink[512];
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUse);
      if (ec) break;
    }
    *gone = true;
    // A socket closed by this side is no longer open and is not counted; after an end of stream or
    // a reset from the server it still is.
    if (socket.is_open()) {
      owner.closed_++;
      owner.open_--;
    }
  }

  asio::awaitable<void> Drip(tcp::socket& socket, std::string request, std::chrono::milliseconds period,
                             std::chrono::milliseconds offset, std::shared_ptr<bool> gone) {
    asio::steady_timer timer(ioc);
    timer.expires_after(offset);
    co_await timer.async_wait(kUse);
    for (char byte : request) {
      // Watch may have seen the connection end while this coroutine was waiting on its timer.
      if (*gone || !socket.is_open()) co_return;
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&byte, 1), kUse);
      if (ec) co_return;
      owner.dripped_++;
      timer.expires_after(period);
      co_await timer.async_wait(kUse);
    }
  }

  // Connects `n` sockets, 256 at a time; calls `started` for each.
  int Connect(int n, const std::function<void(tcp::socket&, int)>& started) {
    // Blocks the caller until the last connecting coroutine reports, which keeps the locals
    // captured by reference alive. Calling it on the io thread would wait for itself. The two
    // counters are shared pointers because the posted function returns before the coroutines
    // finish.
    std::promise<int> result;
    asio::post(ioc, [&] {
      auto state = std::make_shared<std::pair<int, int>>(0, 0);  // next, connected
      auto remaining = std::make_shared<int>(std::min(n, 256));
      for (int w = 0; w < std::min(n, 256); ++w) {
        asio::co_spawn(
            ioc,
            [&, state, remaining]() -> asio::awaitable<void> {
              while (state->first < n) {
                const int index = state->first++;
                // A list keeps references to its elements valid as more are added; Watch and Drip
                // hold such references for as long as they run.
                sockets.emplace_back(ioc);
                tcp::socket& s = sockets.back();
                auto [ec] = co_await s.async_connect(Loopback(port), kUse);
                if (ec) continue;
                state->second++;
                // Counted before started launches Watch, whose decrement must come later.
                owner.open_++;
                started(s, index);
              }
              if (--*remaining == 0) result.set_value(state->second);
            },
            asio::detached);
      }
      // With nothing to connect no coroutine would set the result, and the caller would wait
      // forever.
      if (n <= 0) result.set_value(0);
    });
    return result.get_future().get();
  }

  Crowd& owner;
  int port;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::list<tcp::socket> sockets;  // io thread only while it runs
  std::thread thread;
};

Crowd::Crowd(int port) : impl_(std::make_unique<Impl>(*this, port)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
Crowd::~Crowd() = default;

int Crowd::OpenIdle(int n) {
  return impl_->Connect(n, [this](tcp::socket& s, int) {
    asio::co_spawn(impl_->ioc, impl_->Watch(s, std::make_shared<bool>(false)), asio::detached);
  });
}

int Crowd::StartDrippers(int n, std::string request, std::chrono::milliseconds period) {
  return impl_->Connect(n, [this, n, request, period](tcp::socket& s, int index) {
    auto gone = std::make_shared<bool>(false);
    asio::co_spawn(impl_->ioc, impl_->Watch(s, gone), asio::detached);
    // Four drippers with a period of 1000 ms begin at 0, 250, 500 and 750 ms.
    const auto offset = std::chrono::milliseconds(period.count() * index / std::max(1, n));
    asio::co_spawn(impl_->ioc, impl_->Drip(s, request, period, offset, gone), asio::detached);
  });
}

}  // namespace test_support
