// One connection of the server: reads requests one after another (keep-alive
// and pipelining), hands each to the dispatcher as a Context and closes when
// the client or the answer asks for it. Over-limit requests get 413 or 431,
// malformed ones 400, without reaching the dispatcher. A connection whose
// next request head is not in within 60 s (BRINMOOR_HEADER_TIMEOUT_SECONDS) is
// closed; bodies and answers have no time limit.
//
// Threads: the coroutine runs on the socket's executor, an io_context run by
// one thread.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/client_ip.h"
#include "http/context.h"

namespace brinmoor::http {

// Routes one request and sends its answer. Must outlive every connection.
using Dispatcher = std::function<asio::awaitable<void>(Context&)>;

asio::awaitable<void> ServeConnection(asio::ip::tcp::socket socket, const Dispatcher& dispatch,
                                      const TrustedProxies& trusted);

// "192.0.2.1:80" or "[2001:db8::1]:80"; an IPv4-mapped address in dotted form.
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace brinmoor::http
