// Opening the server's listener: "host:port" addresses as the service takes
// them, the process's open-file limit raised for many connections, and a
// descriptor held in reserve for when they run out.
//
// Threads: the start-up thread, but for DescriptorReserve (any thread).
#pragma once

#include <mutex>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace brinmoor::http {

// Opens, binds and listens on `address` ("host:port", empty host for every
// interface, IPv6 and IPv4; "" is ":http"). Errors read like
// "listen tcp :7120: bind: address already in use".
Result<boost::asio::ip::tcp::acceptor> OpenListener(boost::asio::io_context& ioc, std::string_view address);

// Raises the soft limit of open files to the hard limit.
void RaiseOpenFileLimit();

// One descriptor held back (an open /dev/null), for a listener to give up
// when an accept fails for want of descriptors and to take again once one
// is free. Holds none until Take. Thread-safe.
class DescriptorReserve {
 public:
  DescriptorReserve() = default;
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Holds a descriptor unless it does already; false when none is free.
  bool Take();
  // Closes the descriptor held; false when none was.
  bool Release();

 private:
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace brinmoor::http
