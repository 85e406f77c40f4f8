// Test support for the HTTP framework's tests: an Engine served in-process
// on an ephemeral loopback port, on a thread of its own until destroyed
// (clients: support/http_client.h, support/raw_client.h). Header-only: its
// users link brinmoor_http.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "http/engine.h"

namespace test_support {

namespace http = brinmoor::http;

// The limits of engines under test: a minute for a head and for a pause in a
// body, bodies up to 16 MiB.
inline constexpr http::ConnectionLimits kTestLimits{
    .header_timeout = std::chrono::seconds(60), .body_timeout = std::chrono::seconds(60), .max_body_bytes = 16u << 20};

// Serves `engine` (set up by the caller) on 127.0.0.1 and a free port.
class TestServer {
 public:
  explicit TestServer(const std::function<void(http::Engine&)>& setup) {
    engine_.SetThreads(2);
    setup(engine_);
    auto port = engine_.Listen("127.0.0.1:0");
    if (!port) ADD_FAILURE() << port.error().message();
    port_ = port ? *port : 0;
    thread_ = std::thread([this] { (void)engine_.Serve(); });
  }
  ~TestServer() {
    engine_.Stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }

 private:
  http::Engine engine_{kTestLimits};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace test_support
