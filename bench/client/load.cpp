/*
 * Runs the load as one coroutine per connection on a single-threaded io_context, so the shared Run
 * needs no locks. RunLoad() starts them together with a timer for the time limit; each
 * Connection() connects, then awaits Exchange() until its count or the duration is used up.
 * Received bytes go through a ResponseReader, whose callback hands each event to an ExchangeCheck,
 * and Exchange() adds the outcome to the shared result.
 */
#include "load.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "response_reader.h"

namespace bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so a failed connection
// is counted and the others go on.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Each waiting read needs its own buffer; 4 KiB keeps 9,000 connections small.
constexpr std::size_t kReadBuffer = 4096;

std::string BuildRequest(const LoadOptions& o) {
  std::string r = o.method + " " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                  "\r\nUser-Agent: brinmoor-bench\r\n";
  for (const std::string& h : o.headers) r += h + "\r\n";
  // A POST without a body still announces a length of 0, so that the server need not guess whether
  // one follows.
  if (!o.body.empty() || o.method == "POST") r += "Content-Length: " + std::to_string(o.body.size()) + "\r\n";
  r += "\r\n";
  r += o.body;
  return r;
}

struct Run {
  Run(asio::io_context& io, const LoadOptions& o) : io(io), options(o), request(BuildRequest(o)) {}

  asio::io_context& io;
  const LoadOptions& options;
  const std::string request;
  tcp::endpoint endpoint;
  Clock::time_point started;
  Clock::time_point stop_new;  // duration mode: no exchange starts after this
  bool cut = false;            // the time limit passed
  // Points to sockets that are locals of Connection(), which must erase its entry before the
  // socket goes out of scope; the time limit closes whatever is listed here.
  std::unordered_set<tcp::socket*> open;
  int live = 0;
  LoadResult result;

  void Error(const std::string& what) {
    if (result.first_error.empty()) result.first_error = what;
  }
};

// One exchange on a connected socket; true when the answer was whole and
// kept alive, so that the next one may follow on the same connection.
asio::awaitable<bool> Exchange(Run& run, tcp::socket& socket, ResponseReader& reader, ExchangeCheck& check,
                               std::int64_t& received_us, char* buffer) {
  reader.Reset();
  check.Start();
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(run.request), kUse);
  if (wec) {
    run.Error("write: " + wec.message());
    ++run.result.exchanges_failed;
    co_return false;
  }
  const std::int64_t sent_us = RealtimeMicros();
  while (reader.state() == ResponseReader::State::kHead || reader.state() == ResponseReader::State::kBody) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer, kReadBuffer), kUse);
    // Taken before Feed(), because the event callback reads this variable by reference. All events
    // completed by one read therefore share one receive time.
    received_us = RealtimeMicros();
    if (ec == asio::error::eof) {
      reader.Eof();
      break;
    }
    if (ec) {
      // The time limit closes the socket, which makes the pending read fail; the flag tells that
      // case from a real read error.
      run.Error(run.cut ? std::string("time limit") : "read: " + ec.message());
      break;
    }
    reader.Feed(buffer, n);
  }
  if (check.first_received_us() > 0) run.result.first_event_us.push_back(check.first_received_us() - sent_us);
  run.result.pieces += check.pieces();
  // The latest first piece and the earliest end bound the steady window. An exchange without a
  // piece gives 0 here, which leaves the maximum as it was.
  run.result.all_live_us = std::max(run.result.all_live_us, check.first_received_us());
  if (run.result.first_done_us == 0 || received_us < run.result.first_done_us) run.result.first_done_us = received_us;
  run.result.out_of_order += check.out_of_order();
  const bool ok = reader.state() == ResponseReader::State::kDone && reader.status() == 200 &&
                  check.Complete(run.options.expected_pieces);
  if (ok) {
    ++run.result.exchanges_ok;
  } else {
    ++run.result.exchanges_failed;
    if (reader.state() == ResponseReader::State::kError)
      run.Error("response: " + reader.error());
    else if (reader.status() != 200 && reader.status() != 0)
      run.Error("status " + std::to_string(reader.status()));
    else if (reader.state() == ResponseReader::State::kDone) {
      run.Error("incomplete: " + std::to_string(check.pieces()) + " pieces, " + std::to_string(check.out_of_order()) +
                " out of order, " + std::to_string(check.bad_events()) + " bad events");
    }
  }
  co_return ok&& reader.keep_alive();
}

asio::awaitable<void> Connection(Run& run, int index) {
  const LoadOptions& o = run.options;
  if (o.ramp_ms > 0 && o.connections > 1) {
    // With a ramp of 1000 ms and 4 connections, indexes 0 to 3 start at 0, 250, 500 and 750 ms.
    // The cast comes first because index times microseconds can pass 32 bits: 9,000 x 1,000,000
    // does.
    asio::steady_timer timer(run.io, run.started + std::chrono::microseconds(static_cast<std::int64_t>(index) *
                                                                             o.ramp_ms * 1000 / o.connections));
    co_await timer.async_wait(kUse);
  }
  auto buffer = std::make_unique<char[]>(kReadBuffer);
  std::int64_t received_us = 0;
  ExchangeCheck check(o.format, o.stamped ? &run.result.latencies_us : nullptr,
                      o.stamped ? &run.result.received_us : nullptr);
  ResponseReader reader([&](std::string_view data) { check.OnEvent(data, received_us); });

  int done = 0;
  bool more = true;
  while (more && !run.cut) {
    tcp::socket socket(run.io);
    run.open.insert(&socket);
    auto [ec] = co_await socket.async_connect(run.endpoint, kUse);
    if (ec) {
      ++run.result.connect_errors;
      run.Error("connect: " + ec.message());
      run.open.erase(&socket);
      break;
    }
    socket.set_option(tcp::no_delay(true), ec);
    bool alive = true;
    while (alive && !run.cut) {
      // The count runs across reconnects, since `done` lives outside the socket loop. The duration
      // is tested only between exchanges, so one already under way is not cut by it.
      if (o.duration_seconds > 0 ? Clock::now() >= run.stop_new : done >= o.exchanges_per_connection) {
        more = false;
        break;
      }
      alive = co_await Exchange(run, socket, reader, check, received_us, buffer.get());
      ++done;
      // A response read to its end that cannot be followed on this socket leads to a new
      // connection; a write error, a cut or a malformed response ends the coroutine.
      if (!alive && reader.state() != ResponseReader::State::kDone) more = false;  // a failure ends it
    }
    run.open.erase(&socket);
    socket.close(ec);
  }
  // The last connection stops the loop, as the pending limit timer would otherwise keep it running
  // until the timeout.
  if (--run.live == 0) run.io.stop();
}

}  // namespace

LoadResult RunLoad(const LoadOptions& options) {
  asio::io_context io(1);
  Run run(io, options);
  run.endpoint = tcp::endpoint(asio::ip::make_address(options.host), options.port);
  run.result.connections = options.connections;
  run.started = Clock::now();
  run.stop_new = run.started + std::chrono::microseconds(static_cast<std::int64_t>(options.duration_seconds * 1e6));
  run.live = options.connections;

  asio::steady_timer limit(
      io, run.started + std::chrono::microseconds(static_cast<std::int64_t>(options.timeout_seconds * 1e6)));
  limit.async_wait([&run](boost::system::error_code ec) {
    if (ec) return;
    run.cut = true;
    run.result.timed_out = static_cast<std::int64_t>(run.open.size());
    // Handlers of the cancelled operations run later from the loop, not inside close(), so the set
    // does not change while it is walked.
    for (tcp::socket* s : run.open) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  });
  for (int i = 0; i < options.connections; ++i) asio::co_spawn(io, Connection(run, i), asio::detached);
  // Without connections nothing would stop the loop before the limit timer fired.
  if (options.connections > 0) io.run();
  run.result.elapsed_seconds = std::chrono::duration<double>(Clock::now() - run.started).count();
  return std::move(run.result);
}

}  // namespace bench
