// The time limits of one connection, on simulated time: the connection is
// served on the test's own thread, so that the test knows what the server
// has read and which of its timers are due whenever it looks, and no test
// waits for a limit to pass.
#include "http/connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "base/clock.h"
#include "support/http_client.h"
#include "support/simulated_time.h"
#include "support/wait.h"

namespace brinmoor::http {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test_support::AdvanceAndRun;
using test_support::HttpResponse;
using test_support::ParseResponse;
using test_support::RunReady;
using test_support::WaitUntil;

constexpr auto kLimit = 60s;

class Refusals final : public ServerObserver {
 public:
  void ConnectionOpened() override {}
  void ConnectionClosed() override {}
  void RequestDone(std::string_view route, int status) override { done.emplace_back(route, status); }
  void AcceptFailed(std::string_view, unsigned) override {}
  void AcceptResumed(unsigned) override {}
  std::vector<std::pair<std::string, int>> done;
};

// One connection from a client socket of the test to ServeConnection, with
// head and body limits of kLimit, on simulated time; the routes answer with
// the body's size.
class ServedConnection {
 public:
  ServedConnection() {
    if (!Clock::Simulated()) Clock::Simulate();
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    server_fd_ = server.native_handle();
    asio::co_spawn(io_, ServeConnection(std::move(server), dispatch_, trusted_, limits_, nullptr, &observer_),
                   asio::detached);
    RunReady(io_);
  }

  // Sends `bytes` and runs the server until it has read them.
  void Send(std::string_view bytes) {
    asio::write(client_, asio::buffer(bytes));
    EXPECT_TRUE(WaitUntil(
        [&] {
          RunReady(io_);
          return Queued(client_.native_handle(), SIOCOUTQ) == 0 && Queued(server_fd_, SIOCINQ) == 0;
        },
        10s));
  }

  // Moves simulated time on by `by` and runs the server until every timer
  // due by then has fired.
  void Advance(Clock::duration by) { EXPECT_TRUE(AdvanceAndRun(io_, by)); }

  // True when the server has sent bytes or closed the connection.
  bool Readable() {
    RunReady(io_);
    pollfd p{client_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // What the server sends until `done(what came so far)` holds or it
  // closes the connection.
  std::string Read(const std::function<bool(const std::string&)>& done = nullptr) {
    std::string got;
    while (!(done && done(got)) && WaitUntil([&] { return Readable(); }, 10s)) {
      char buf[4096];
      boost::system::error_code ec;
      got.append(buf, client_.read_some(asio::buffer(buf), ec));
      if (ec) {
        closed_ = true;
        break;
      }
    }
    return got;
  }
  HttpResponse ReadAnswer() {
    return ParseResponse(Read([](const std::string& got) { return ParseResponse(got).complete; }));
  }

  bool closed() const { return closed_; }
  int dispatched() const { return dispatched_; }
  const std::vector<std::pair<std::string, int>>& refused() const { return observer_.done; }

 private:
  static int Queued(int fd, unsigned long request) {
    int n = -1;
    return ::ioctl(fd, request, &n) == 0 ? n : -1;
  }

  asio::io_context io_;
  tcp::socket client_{io_};
  int server_fd_ = -1;
  bool closed_ = false;
  int dispatched_ = 0;
  Refusals observer_;
  const TrustedProxies trusted_;
  const ConnectionLimits limits_{.header_timeout = kLimit, .body_timeout = kLimit, .max_body_bytes = 1024};
  const Dispatcher dispatch_ = [this](Context& c) -> asio::awaitable<void> {
    ++dispatched_;
    c.String(200, std::to_string(c.Body().size()));
    co_await c.FinishAnswer();
  };
};

// The head limit runs from when the connection starts waiting for a head
// until the whole head is in, however its bytes trickle in.
TEST(ConnectionTimeouts, AHeadNotInWithinItsLimitClosesTheConnection) {
  const struct {
    const char* name;
    std::string answered;                                        // a request answered first, on the same connection
    std::vector<std::pair<std::string, Clock::duration>> steps;  // bytes, then time passing
  } cases[] = {
      {"a new connection that sends nothing", "", {{"", kLimit - 1s}}},
      {"a head that trickles in", "", {{"GET / HTTP/1.1\r\n", 20s}, {"Host: t\r\n", 20s}, {"X-A: 1\r\n", 19s}}},
      {"a kept-alive connection after its answer", "GET /x HTTP/1.1\r\nHost: t\r\n\r\n", {{"", kLimit - 1s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedConnection conn;
    if (!c.answered.empty()) {
      conn.Send(c.answered);
      EXPECT_EQ(conn.ReadAnswer().status, 200);
    }
    for (const auto& [bytes, wait] : c.steps) {
      conn.Send(bytes);
      conn.Advance(wait);
    }
    EXPECT_FALSE(conn.Readable()) << "closed before its time";
    conn.Advance(2s);
    EXPECT_EQ(conn.Read(), "");  // closed without an answer
    EXPECT_TRUE(conn.closed());
    EXPECT_TRUE(conn.refused().empty());
    EXPECT_EQ(conn.dispatched(), c.answered.empty() ? 0 : 1);
  }
}

TEST(ConnectionTimeouts, ABodyThatStopsGets408) {
  ServedConnection conn;
  conn.Send("POST /t/chat HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345");
  conn.Advance(kLimit - 1s);
  EXPECT_FALSE(conn.Readable()) << "answered before its time";
  conn.Advance(2s);
  const HttpResponse r = ParseResponse(conn.Read());
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "408 Request Timeout");
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(conn.closed());
  // The 408 never reached the routes; the observer hears of it by its status.
  EXPECT_EQ(conn.dispatched(), 0);
  EXPECT_EQ(conn.refused(), (std::vector<std::pair<std::string, int>>{{"refused", 408}}));
}

// The body limit is a pause between two reads: bytes that keep coming, each
// within it, are read whatever they take in all.
TEST(ConnectionTimeouts, ABodyThatKeepsMovingIsRead) {
  ServedConnection conn;
  conn.Send("POST /t/chat HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\n");
  for (int i = 0; i < 6; ++i) {
    conn.Advance(kLimit - 1s);
    conn.Send("x");
  }
  const HttpResponse r = conn.ReadAnswer();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "6");
  EXPECT_EQ(conn.dispatched(), 1);
  EXPECT_TRUE(conn.refused().empty());
}

}  // namespace
}  // namespace brinmoor::http
