// One connection to a Redis server, driven by one io_context (a serving
// thread's loop) and never blocking it. The link connects on Start, says
// who it is (AUTH, SELECT), loads its scripts (SCRIPT LOAD: their digests
// are then Digest(i)), and sends commands pipelined, their replies matched
// in order. A call that gets no reply within the deadline fails, and so
// does the link: it closes and reconnects with backoff (0.1 s doubling to
// 5 s). While the link is down a call fails at once; while it connects, a
// call waits for it up to the deadline.
//
// Threads: everything on the link's executor (one io thread). The observer
// hears of the link going down and coming back on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "store/redis_address.h"
#include "store/resp.h"

namespace brinmoor::store {

class RedisLink {
 public:
  struct Options {
    RedisAddress address;
    Clock::duration deadline = std::chrono::milliseconds(50);    // of each call
    Clock::duration connect_deadline = std::chrono::seconds(2);  // of connecting and the greeting
    std::vector<std::string> scripts;                            // loaded on each connect
  };
  // `down` runs as the link is lost (or its first connect fails), with the
  // reason; `up` as it answers again after that. Either may be empty.
  struct Observer {
    std::function<void(const Error&)> down;
    std::function<void()> up;
  };

  RedisLink(boost::asio::any_io_executor executor, Options options, Observer observer = {});
  // Closes the connection; calls still waiting fail.
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Starts connecting (once).
  void Start();
  bool Up() const;
  // The digest of script `i`, once the link is up.
  const std::string& Digest(std::size_t i) const;

  // Sends `args` and gives the reply (an error reply is a reply), or an
  // error when the link is down or the deadline passes.
  boost::asio::awaitable<Result<Reply>> Call(std::vector<std::string> args);
  // Calls script `i` (EVALSHA with its digest) with `args`: the number of
  // keys, the keys, the arguments.
  boost::asio::awaitable<Result<Reply>> CallScript(std::size_t i, std::vector<std::string> args);
  // Sends `args` without waiting; `done` (may be empty) gets the outcome
  // later, as Call would give it, but with no deadline of its own. False,
  // with nothing sent and `done` not run, when the link is down.
  bool Send(std::vector<std::string> args, std::function<void(const Result<Reply>&)> done = nullptr);
  // Drops the connection (and reconnects): for a reply that says the link's
  // state is stale, such as a script the server no longer has.
  void Reset(const Error& why);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brinmoor::store
