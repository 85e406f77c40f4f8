// The upstream loop's stall timeout against a scripted model on loopback: a
// silence longer than the timeout fails the transfer, a slow but live stream
// does not, and neither does a reader that holds the transfer back longer
// than the timeout.
#include "gemini/upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brinmoor::gemini {
namespace {

using namespace std::chrono_literals;

constexpr long kStallSeconds = 1;

// The one loop of this process: a 1 s stall timeout, and a queue of two
// events so that a reader who waits soon pauses the transfer.
Upstream* TestUpstream() {
  static Upstream* upstream = [] {
    UpstreamOptions o;
    o.StallTimeoutSeconds = kStallSeconds;
    o.QueueCapacity = 2;
    EXPECT_FALSE(Upstream::Start(o));
    auto up = Upstream::Get();
    return up.ok() ? *up : nullptr;
  }();
  return upstream;
}

// One step of the model's reply: wait, then send `bytes`.
struct Step {
  std::chrono::milliseconds wait;
  std::string bytes;
};

// A model on 127.0.0.1 for one request: it reads the request, plays its
// steps and closes. It stops early once the client has gone.
class ScriptedModel {
 public:
  explicit ScriptedModel(std::vector<Step> steps) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, steps = std::move(steps)] { Serve(steps); });
  }
  ~ScriptedModel() {
    thread_.join();
    ::close(listener_);
  }
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1beta/models/m"; }

 private:
  void Serve(const std::vector<Step>& steps) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The request: its head, then Content-Length bytes of body.
    std::string request;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t body_size = 0;
    while (head_end == std::string::npos || request.size() < head_end + 4 + body_size) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) body_size = std::stoul(request.substr(at + 16));
      }
    }
    for (const Step& step : steps) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(step.wait.count())) != 0) break;  // the client left
      Send(fd, step.bytes);
    }
    ::close(fd);
  }
  static void Send(int fd, std::string_view bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

std::string Event(int i) { return "data: {\"n\":" + std::to_string(i) + "}\n\n"; }

// What the reader got: the events' data, then "end" or "error: <text>".
// The transfer runs on `io`, which this call runs.
std::vector<std::string> ReadAll(asio::io_context& io, Transfer& transfer,
                                 std::chrono::milliseconds wait_before_reading) {
  auto items = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        asio::steady_timer timer(io, wait_before_reading);
        co_await timer.async_wait(asio::use_awaitable);
        std::vector<std::string> out;
        while (true) {
          StreamItem item = co_await transfer.Next();
          if (item.kind == StreamItem::Kind::kEvent) {
            out.push_back(item.data);
          } else {
            out.push_back(item.kind == StreamItem::Kind::kEnd ? "end" : "error: " + item.error.message());
            co_return out;
          }
        }
      },
      asio::use_future);
  io.run();
  return items.get();
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::chrono::milliseconds wait_before_reading;
  std::vector<std::string> want;
};

TEST(UpstreamStall, OnlyTheModelsSilenceCountsAgainstTheStallTimeout) {
  Upstream* upstream = TestUpstream();
  ASSERT_NE(upstream, nullptr);

  // A burst far larger than the queue, sent in pieces so the reader's
  // absence pauses the transfer, then a last event after a short gap.
  std::vector<Step> burst = {{0ms, std::string(kHead)}};
  std::vector<std::string> burst_events;
  for (int i = 0; i < 40; ++i) {
    burst.push_back({5ms, Event(i)});
    burst_events.push_back("{\"n\":" + std::to_string(i) + "}");
  }
  burst.push_back({300ms, Event(40)});
  burst_events.push_back("{\"n\":40}");
  burst_events.push_back("end");

  const std::string stalled = "error: model API request failed: Operation too slow: the model sent no data for 1s";
  const Case cases[] = {
      {"silence of 3 s after the first event",
       {{0ms, std::string(kHead) + Event(1)}, {3000ms, Event(2)}},
       0ms,
       {"{\"n\":1}", stalled}},
      {"silence of 3 s before the head", {{3000ms, std::string(kHead) + Event(1)}}, 0ms, {stalled}},
      {"silence of 3 s after the head", {{0ms, std::string(kHead)}, {3000ms, Event(1)}}, 0ms, {stalled}},
      {"an event every 300 ms for 1.5 s",
       {{0ms, std::string(kHead)},
        {300ms, Event(1)}, {300ms, Event(2)}, {300ms, Event(3)}, {300ms, Event(4)}, {300ms, Event(5)}},
       0ms,
       {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}", "{\"n\":5}", "end"}},
      {"a reader who waits 2.5 s before reading", burst, 2500ms, burst_events},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model(c.steps);
    asio::io_context io(1);
    std::unique_ptr<Transfer> transfer = upstream->Post(io.get_executor(), model.URL(), "key", "{}");
    EXPECT_EQ(ReadAll(io, *transfer, c.wait_before_reading), c.want);
  }
}

}  // namespace
}  // namespace brinmoor::gemini
