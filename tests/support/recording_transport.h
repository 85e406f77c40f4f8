// Test support: a Transport (http/transport.h) in place of a socket, for
// tests of what goes on the wire: it keeps each Send, and what each TrySend
// takes, as one string, takes at most `at_once` bytes in a TrySend, and
// fails every send from the `fail_from`th on. Header only: a test that
// includes it links the http library.
//
// Threads: the io_context's thread, as a connection's transport.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/transport.h"

namespace test_support {

class RecordingTransport final : public brinmoor::http::Transport {
 public:
  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);

  explicit RecordingTransport(boost::asio::io_context& ioc) : ioc_(ioc) {}

  boost::asio::awaitable<brinmoor::Error> Send(std::span<const boost::asio::const_buffer> buffers) override {
    if (sends.size() >= fail_from) co_return Failure();
    sends.push_back(Bytes(buffers));
    co_return brinmoor::Error();
  }
  std::size_t TrySend(std::span<const boost::asio::const_buffer> buffers, brinmoor::Error& err) override {
    err = brinmoor::Error();
    if (sends.size() >= fail_from) {
      err = Failure();
      return 0;
    }
    std::string bytes = Bytes(buffers);
    bytes.resize(std::min(bytes.size(), at_once));
    if (!bytes.empty()) sends.push_back(bytes);
    return bytes.size();
  }
  boost::asio::any_io_executor Executor() const override { return ioc_.get_executor(); }

  // Every byte sent, in order.
  std::string Joined() const {
    std::string all;
    for (const std::string& s : sends) all += s;
    return all;
  }

  std::vector<std::string> sends;
  std::size_t fail_from = kNever;
  std::size_t at_once = 0;

 private:
  static brinmoor::Error Failure() { return brinmoor::Error("write tcp a->b: write: broken pipe"); }
  static std::string Bytes(std::span<const boost::asio::const_buffer> buffers) {
    std::string bytes;
    for (const auto& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
    return bytes;
  }

  boost::asio::io_context& ioc_;
};

}  // namespace test_support
