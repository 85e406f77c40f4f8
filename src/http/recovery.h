// The recovery layer: catches any exception that escapes the rest of the
// chain, writes a report to its output (standard error in the service) and
// answers 500 with an empty body when the head has not gone out yet. A broken
// connection (broken pipe, connection reset) gets a short report, nothing is
// sent and the failure becomes a private error.
//
// Threads: runs on each request's strand; the output is called from any io thread.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "base/sink.h"
#include "http/context.h"

namespace brinmoor::http {

// Reports to standard error.
Middleware Recovery();
Middleware RecoveryWithWriter(std::shared_ptr<Sink> out);

// The request line and headers as sent, each ending in "\r\n", then "\r\n";
// an "Authorization" value shows as "*".
std::string DumpRequest(const Context::Request& request);

// True when `error` is a system error whose text, in lower case, holds
// "broken pipe" or "connection reset by peer".
bool IsBrokenConnection(const std::exception_ptr& error);

}  // namespace brinmoor::http
