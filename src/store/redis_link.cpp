/*
 * Keeps one pipelined Redis connection going from a single long-lived coroutine. Run loops through
 * connecting, greeting, reading replies and backing off; Start spawns it and the destructor makes
 * it end. Call, CallScript and Send add bytes to out and a Waiter to pending in one step, Write
 * sends the bytes, and ReadReplies gives each reply to the oldest Waiter. Failures meet in Run:
 * Drop records a reason and closes the socket, which ends ReadReplies, and Down then fails what is
 * still pending. Nothing here locks, so all of it must run on the link's executor.
 */
#include "store/redis_link.h"

#include <array>
#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/coroutine_frame.h"
#include "base/deadline.h"

namespace brinmoor::store {

namespace asio = boost::asio;
using asio::ip::tcp;
using Socket = asio::generic::stream_protocol::socket;

namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMostBackoff = std::chrono::seconds(5);
constexpr std::size_t kReadBytes = 4096;
constexpr std::size_t kNoScript = static_cast<std::size_t>(-1);

const Error& NotConnected() {
  static const Error error("not connected");
  return error;
}

// A call waiting for its reply: woken by the reply or by its deadline.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  // Serves as an event: a Call waits on it, and Finish cancels it to wake that Call early. For
  // Send nothing waits on it.
  Timer timer;
  std::optional<Result<Reply>> result;
  std::function<void(const Result<Reply>&)> done;  // for Send

  void Finish(Result<Reply> outcome) {
    if (done) {
      done(outcome);
      done = nullptr;
    }
    // Stored before the woken Call can run, because that Call takes a missing result as a missed
    // deadline.
    result.emplace(std::move(outcome));
    timer.cancel();
  }
};

}  // namespace

// Shared by the link, Run, Write and each running CallScript, so it can outlive the RedisLink
// until the last of them ends.
struct RedisLink::Impl : std::enable_shared_from_this<Impl> {
  enum class State { kIdle, kConnecting, kUp, kDown };

  Impl(asio::any_io_executor on, Options opts, Observer obs)
      : executor(std::move(on)),
        options(std::move(opts)),
        observer(std::move(obs)),
        socket(executor),
        backoff_timer(executor) {}

  asio::any_io_executor executor;
  const Options options;
  const Observer observer;
  Socket socket;
  State state = State::kIdle;
  bool stopped = false;
  bool reported_down = false;
  std::vector<std::string> digests;
  std::deque<std::shared_ptr<Waiter>> pending;  // sent, in order
  std::string out;                              // to send
  bool writing = false;
  std::string in;  // received, not yet parsed
  Error drop_reason;
  unsigned connection = 0;  // counts connections: a write of an old one drops no newer one
  Timer backoff_timer;
  std::vector<Timer*> connect_waiters;  // calls waiting for the connect attempt

  void Close() {
    boost::system::error_code ec;
    socket.close(ec);
  }

  // Ends the connection for `why`: the read loop sees it and fails the rest.
  void Drop(const Error& why) {
    // The first reason is kept: closing the socket makes the pending read and write fail too, with
    // errors that only follow from it.
    if (!drop_reason) drop_reason = why;
    Close();
  }

  void FailPending(const Error& why) {
    std::deque<std::shared_ptr<Waiter>> waiting;
    // Swapped out first, since a done callback may call back into the link while the loop runs.
    waiting.swap(pending);
    for (const auto& w : waiting) w->Finish(why);
    out.clear();
    in.clear();
  }

  void Enqueue(const std::vector<std::string>& args, std::shared_ptr<Waiter> waiter) {
    // Bytes and waiter are queued together, as replies carry no id and are matched by position
    // alone.
    AppendCommand(out, args);
    pending.push_back(std::move(waiter));
    if (!writing) {
      writing = true;
      asio::co_spawn(executor, Write(shared_from_this(), connection), asio::detached);
    }
  }

  static asio::awaitable<void> Write(std::shared_ptr<Impl> self, unsigned on) {
    // Commands queued during a write gather in out and go as the next chunk, while the local chunk
    // keeps the bytes being sent in place. Comparing `on` stops a Write left over from an older
    // connection from taking the bytes of a newer one.
    while (!self->out.empty() && self->state == State::kUp && self->connection == on) {
      std::string chunk;
      chunk.swap(self->out);
      auto [ec, n] = co_await asio::async_write(self->socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (self->connection == on) self->Drop(Error("write: " + ec.message()));
        break;
      }
    }
    self->writing = false;
  }

  // Reads replies and hands them out in order until the connection fails.
  asio::awaitable<Error> ReadReplies() {
    std::array<char, kReadBytes> buffer;
    while (true) {
      while (!in.empty()) {
        Reply reply;
        const Parsed parsed = ParseReply(in, reply);
        if (parsed.state == Parsed::State::kIncomplete) break;
        if (parsed.state == Parsed::State::kMalformed || pending.empty()) co_return Error("unreadable reply");
        in.erase(0, parsed.size);
        // Taken off the queue before Finish, whose callback may Send and so change pending.
        std::shared_ptr<Waiter> waiter = std::move(pending.front());
        pending.pop_front();
        waiter->Finish(std::move(reply));
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error(ec == asio::error::eof ? "the server closed the connection" : "read: " + ec.message());
      in.append(buffer.data(), n);
    }
  }

  asio::awaitable<Error> Connect() {
    Close();
    socket = Socket(executor);
    if (!options.address.unix_path.empty()) {
      asio::local::stream_protocol::endpoint endpoint(options.address.unix_path);
      auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error("connect: " + ec.message());
      co_return Error();
    }
    tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(options.address.host, options.address.port,
                                                            asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Error("resolve: " + rec.message());
    // Stands as the error when the loop makes no attempt at all.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      if (stopped) break;
      // async_connect opens a closed socket for the endpoint's own protocol, so closing here lets
      // an IPv4 address be tried after an IPv6 one.
      Close();
      auto [ec] = co_await socket.async_connect(asio::generic::stream_protocol::endpoint(entry.endpoint()),
                                                asio::as_tuple(asio::use_awaitable));
      last = ec;
      if (!ec) break;
    }
    if (last) co_return Error("connect: " + last.message());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return Error();
  }

  // AUTH, SELECT and the scripts, each answered before the link is up.
  asio::awaitable<Error> Greet() {
    std::vector<std::vector<std::string>> commands;
    const RedisAddress& a = options.address;
    if (!a.password.empty()) {
      commands.push_back(a.user.empty() ? std::vector<std::string>{"AUTH", a.password}
                                        : std::vector<std::string>{"AUTH", a.user, a.password});
    }
    if (a.db != 0) commands.push_back({"SELECT", std::to_string(a.db)});
    for (const std::string& script : options.scripts) commands.push_back({"SCRIPT", "LOAD", script});
    std::string request;
    // All commands go out in one write, AUTH first. With a password, database 2 and one script
    // that is AUTH, SELECT 2, SCRIPT LOAD, and the loop below matches reply i to command i.
    for (const auto& command : commands) AppendCommand(request, command);
    if (!request.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error("write: " + ec.message());
    }
    std::vector<std::string> loaded;
    std::array<char, kReadBytes> buffer;
    for (std::size_t i = 0; i < commands.size();) {
      Reply reply;
      const Parsed parsed = ParseReply(in, reply);
      if (parsed.state == Parsed::State::kMalformed) co_return Error("unreadable reply");
      if (parsed.state == Parsed::State::kIncomplete) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error("read: " + ec.message());
        in.append(buffer.data(), n);
        continue;
      }
      in.erase(0, parsed.size);
      // The server's words, which never repeat the password.
      if (reply.IsError()) co_return Error(commands[i][0] + ": " + reply.text);
      if (commands[i][0] == "SCRIPT") loaded.push_back(reply.text);
      ++i;
    }
    // Replaced only once each command has succeeded, in the order of options.scripts, which is
    // what makes Digest(i) belong to script i.
    digests = std::move(loaded);
    co_return Error();
  }

  // Connects and greets within the connect deadline.
  asio::awaitable<Error> Open() {
    // Closing the socket is how the deadline ends a pending connect, read or write: the await
    // returns with an error.
    Deadline deadline(executor, [this] { Close(); });
    deadline.Arm(options.connect_deadline);
    Error err = co_await Connect();
    if (!err && !stopped) err = co_await Greet();
    if (deadline.Disarm()) err = Error("no answer within the connect deadline");
    co_return err;
  }

  void Down(const Error& why) {
    // Set before FailPending, so that a done callback that calls Send gets false instead of
    // queueing on a dead connection.
    state = State::kDown;
    Close();
    FailPending(why);
    // One report per outage: reported_down stays set through failed retries until Run gets the
    // link up again.
    if (!reported_down && !stopped) {
      reported_down = true;
      if (observer.down) observer.down(why);
    }
  }

  static asio::awaitable<void> Run(std::shared_ptr<Impl> self) {
    auto backoff = std::chrono::duration_cast<Clock::duration>(kFirstBackoff);
    while (!self->stopped) {
      self->state = State::kConnecting;
      ++self->connection;
      self->in.clear();
      self->drop_reason = Error();
      Error err = co_await self->Open();
      if (self->stopped) break;
      if (!err) self->state = State::kUp;
      // After a failure the state is still kConnecting here, but cancelling only queues the
      // waiting calls, and Down sets kDown before this coroutine suspends, so they see the final
      // state.
      self->WakeConnectWaiters();
      if (!err) {
        backoff = kFirstBackoff;
        if (self->reported_down) {
          self->reported_down = false;
          if (self->observer.up) self->observer.up();
        }
        err = co_await self->ReadReplies();
        if (self->drop_reason) err = self->drop_reason;
      }
      self->Down(err);
      // Down runs callbacks that may destroy the link. The destructor's cancel would then have
      // come before the wait below and could not end it.
      if (self->stopped) break;
      self->backoff_timer.expires_after(backoff);
      co_await self->backoff_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Failed attempts in a row wait 100, 200, 400, 800, 1600, 3200 and then 5000 ms, since 6400
      // is cut to the limit. A finished greeting starts again from 100.
      backoff = std::min<Clock::duration>(backoff * 2, kMostBackoff);
    }
    self->FailPending(NotConnected());
  }

  // While a connect is under way, waits for its end (up to `until`).
  asio::awaitable<void> AwaitConnect(Clock::time_point until) {
    if (state != State::kConnecting) co_return;
    Timer wait(executor);
    wait.expires_at(until);
    connect_waiters.push_back(&wait);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    // After a timeout the pointer to this local timer must leave the list before the timer dies;
    // after a wake the list no longer holds it.
    std::erase(connect_waiters, &wait);
  }

  // The connect attempt has ended: every call waiting for it goes on.
  void WakeConnectWaiters() {
    for (Timer* wait : connect_waiters) wait->cancel();
    connect_waiters.clear();
  }
};

RedisLink::RedisLink(asio::any_io_executor executor, Options options, Observer observer)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options), std::move(observer))) {}

RedisLink::~RedisLink() {
  // Set first, so that Run sees it whichever wait it wakes from. Run then fails the calls left
  // over without telling the observer.
  impl_->stopped = true;
  impl_->backoff_timer.cancel();
  impl_->WakeConnectWaiters();
  impl_->Close();
}

void RedisLink::Start() {
  if (impl_->state != Impl::State::kIdle) return;
  // Set before Run gets going, so a call made right after Start waits for the connect instead of
  // failing.
  impl_->state = Impl::State::kConnecting;
  asio::co_spawn(impl_->executor, Impl::Run(impl_), asio::detached);
}

bool RedisLink::Up() const { return impl_->state == Impl::State::kUp; }

const std::string& RedisLink::Digest(std::size_t i) const { return impl_->digests.at(i); }

BRINMOOR_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<Result<Reply>> RedisLink::Call(std::vector<std::string> args) {
  co_return co_await CallScript(kNoScript, std::move(args));
}

asio::awaitable<Result<Reply>> RedisLink::CallScript(std::size_t script, std::vector<std::string> args) {
  // The copy keeps Impl alive across the waits below, even if the RedisLink is destroyed
  // meanwhile.
  const std::shared_ptr<Impl> impl = impl_;
  // One deadline covers both waits: of 50 ms, a call that spends 30 on the connect has 20 left for
  // its reply.
  const Clock::time_point until = Clock::now() + impl->options.deadline;
  co_await impl->AwaitConnect(until);
  if (impl->state != Impl::State::kUp) co_return NotConnected();
  if (script != kNoScript) {
    // Done after the connect wait, since the greeting sets the digests. Arguments 1, k, v go out
    // as EVALSHA, digest, 1, k, v.
    args.insert(args.begin(), {"EVALSHA", impl->digests.at(script)});
  }
  auto waiter = std::make_shared<Waiter>(impl->executor);
  waiter->timer.expires_at(until);
  impl->Enqueue(args, waiter);
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // A reply that came just as the timer ran out still counts. Without a result the waiter is still
  // in pending, so the drop below hits the connection it was sent on.
  if (waiter->result) co_return std::move(*waiter->result);
  const Error late("no answer within the deadline");
  impl->Drop(late);
  co_return late;
}
BRINMOOR_COROUTINE_FRAME_WARNING_ON

bool RedisLink::Send(std::vector<std::string> args, std::function<void(const Result<Reply>&)> done) {
  // A link that is still connecting gives false too: unlike Call, this does not wait for it.
  if (impl_->state != Impl::State::kUp) return false;
  auto waiter = std::make_shared<Waiter>(impl_->executor);
  waiter->done = std::move(done);
  impl_->Enqueue(args, std::move(waiter));
  return true;
}

void RedisLink::Reset(const Error& why) {
  // Run notices the closed socket, fails the pending calls and, after the backoff, connects and
  // loads the scripts again.
  if (impl_->state == Impl::State::kUp) impl_->Drop(why);
}

}  // namespace brinmoor::store
