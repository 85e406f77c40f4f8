// Opening the server's listener: "host:port" addresses as the service takes
// them, and the process's open-file limit raised for many connections.
//
// Threads: the start-up thread.
#pragma once

#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace brinmoor::http {

// The port of "http", "8080" ...; fails on an unknown service or a number
// out of range.
Result<unsigned short> ParsePort(std::string_view port);

// Opens, binds and listens on `address` ("host:port", empty host for every
// interface, IPv6 and IPv4; "" is ":http"). Errors read like
// "listen tcp :7120: bind: address already in use".
Result<boost::asio::ip::tcp::acceptor> OpenListener(boost::asio::io_context& ioc, std::string_view address);

// Raises the soft limit of open files to the hard limit.
void RaiseOpenFileLimit();

}  // namespace brinmoor::http
