// The stand-in model's listener: plain HTTP/1.1 or TLS on one address, one
// coroutine per connection, every pause a timer, so thousands of slow
// streams cost no threads. Everything runs on the thread that runs the
// io_context; create, Listen and Start from that thread before running it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "handler.h"

namespace mock_gemini {

class Server {
 public:
  Server(boost::asio::io_context& io, Handler& handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on host:port (port 0: any free port). With both files
  // given, every connection speaks TLS with that certificate chain and key.
  brinmoor::Error Listen(const std::string& host, std::uint16_t port, const std::string& cert_file,
                         const std::string& key_file);

  // The bound port; requires a successful Listen.
  std::uint16_t port() const;

  // Starts accepting; connections are served until the io_context stops.
  void Start();

 private:
  boost::asio::awaitable<void> Accept();

  boost::asio::io_context& io_;
  Handler& handler_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> tls_;
};

}  // namespace mock_gemini
