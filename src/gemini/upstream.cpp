#include "gemini/upstream.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "gemini/chunk.h"
#include "gemini/sse_reader.h"

namespace brinmoor::gemini {

using Clock = std::chrono::steady_clock;

namespace {

// An error answer's body is kept up to this size for its message.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

// How often the running transfers are checked for a stall: a stall is cut at
// most this much after the stall timeout.
constexpr auto kStallScanInterval = std::chrono::milliseconds(250);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A coroutine waiting in Next: its completion and its executor, held with
// outstanding work so that its io_context does not run out of work meanwhile.
// Only ever move-constructed: Asio 1.81's any_completion_handler move
// assignment wraps the handler in itself without end.
struct Waiter {
  asio::any_completion_handler<void(StreamItem)> handler;
  asio::any_io_executor executor;
  // Runs the completion on the waiter's executor, never on the caller's thread.
  void Complete(StreamItem item) && {
    asio::any_io_executor ex = std::move(executor);
    asio::post(ex, [h = std::move(handler), item = std::move(item)]() mutable { std::move(h)(std::move(item)); });
  }
};

}  // namespace

UpstreamOptions UpstreamOptionsFromEnv() {
  UpstreamOptions o;
  if (std::string base = Env("GOOGLE_AI_BASE_URL"); !base.empty()) o.BaseURL = base;
  o.CAFile = Env("BRINMOOR_CA_FILE");
  if (std::string stall = Env("BRINMOOR_UPSTREAM_STALL_SECONDS"); !stall.empty()) {
    char* end = nullptr;
    long v = std::strtol(stall.c_str(), &end, 10);
    if (end && *end == '\0' && v > 0) o.StallTimeoutSeconds = v;
  }
  return o;
}

// State of one transfer. The fields above the mutex are the upstream
// thread's alone; those below it are shared with the reader.
struct Transfer::State : std::enable_shared_from_this<Transfer::State> {
  std::string url;
  std::string body;
  std::string key_header;
  std::size_t capacity = 8;
  Upstream::Impl* loop = nullptr;

  // Upstream thread only.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  SseReader reader;
  long status = 0;
  std::string error_body;
  bool failed_in_write = false;  // the write callback already queued the error
  // When the model last sent a byte (or the request went out, or a pause
  // ended); empty while nothing is awaited from the model: before the request
  // is sent, and while back-pressure holds the transfer.
  std::optional<Clock::time_point> quiet_since;
  std::vector<std::string> scratch;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  std::deque<StreamItem> queue;
  std::optional<Waiter> waiter;
  bool paused = false;    // the transfer waits for the queue to drain
  bool finished = false;  // the last item is queued (or the transfer was cancelled)

  // Upstream thread: hands one item to the reader.
  void Deliver(StreamItem item) {
    std::unique_lock lock(mu);
    if (item.kind != StreamItem::Kind::kEvent) finished = true;
    if (waiter && queue.empty()) {
      Waiter w = std::move(*waiter);
      waiter.reset();
      lock.unlock();
      std::move(w).Complete(std::move(item));
      return;
    }
    queue.push_back(std::move(item));
  }

  // Takes the front item; sets `resume` when the paused transfer should go on.
  StreamItem PopLocked(bool& resume) {
    StreamItem item = std::move(queue.front());
    queue.pop_front();
    resume = paused && queue.size() <= capacity / 2;
    if (resume) paused = false;
    return item;
  }
};

struct Upstream::Impl {
  enum class Op { kAdd, kResume, kCancel };
  struct Command {
    Op op;
    std::shared_ptr<Transfer::State> transfer;
  };

  UpstreamOptions options;
  CURLM* multi = nullptr;
  int epfd = -1;
  int wakefd = -1;
  std::optional<Clock::time_point> deadline;  // curl's timer
  Clock::time_point next_stall_scan;
  std::unordered_map<CURL*, std::shared_ptr<Transfer::State>> active;

  std::mutex mu;
  std::vector<Command> commands;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    if (epfd >= 0) close(epfd);
    if (wakefd >= 0) close(wakefd);
  }

  Error Init() {
    multi = curl_multi_init();
    if (!multi) return Error("upstream: curl_multi_init failed");
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return Error::FromErrno(errno, "epoll_create1", "");
    wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakefd < 0) return Error::FromErrno(errno, "eventfd", "");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakefd;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) return Error::FromErrno(errno, "epoll_ctl", "");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return {};
  }

  // Any thread.
  void Enqueue(Op op, std::shared_ptr<Transfer::State> t) {
    {
      std::lock_guard lock(mu);
      commands.push_back(Command{op, std::move(t)});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakefd, &one, sizeof one);
  }

  // --- Upstream thread from here on. ---

  [[noreturn]] void Run() {
    std::vector<epoll_event> events(256);
    while (true) {
      std::optional<Clock::time_point> wake = deadline;
      if (!active.empty() && (!wake || next_stall_scan < *wake)) wake = next_stall_scan;
      int timeout = -1;
      if (wake) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
        timeout = wait < 0 ? 0 : static_cast<int>(std::min<long long>(wait, 60'000));
      }
      const int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == wakefd) {
          std::uint64_t count;
          [[maybe_unused]] ssize_t r = read(wakefd, &count, sizeof count);
          RunCommands();
          continue;
        }
        const std::uint32_t e = events[static_cast<size_t>(i)].events;
        int flags = 0;
        if (e & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (e & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (e & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        int running = 0;
        curl_multi_socket_action(multi, fd, flags, &running);
      }
      while (deadline && *deadline <= Clock::now()) {
        deadline.reset();
        int running = 0;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      ReapFinished();
      if (const Clock::time_point now = Clock::now(); !active.empty() && now >= next_stall_scan) {
        CutStalled(now);
        next_stall_scan = now + kStallScanInterval;
      }
    }
  }

  void RunCommands() {
    std::vector<Command> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(commands);
    }
    for (Command& c : batch) {
      switch (c.op) {
        case Op::kAdd:
          Add(std::move(c.transfer));
          break;
        case Op::kResume:
          if (c.transfer->easy) {
            c.transfer->quiet_since = Clock::now();  // the pause was the browser's wait, not the model's
            curl_easy_pause(c.transfer->easy, CURLPAUSE_CONT);
          }
          break;
        case Op::kCancel:
          Remove(*c.transfer);
          break;
      }
    }
  }

  void Add(std::shared_ptr<Transfer::State> t) {
    {
      std::lock_guard lock(t->mu);
      if (t->finished) return;  // cancelled before it started
    }
    CURL* h = curl_easy_init();
    if (!h) {
      t->Deliver(StreamItem{StreamItem::Kind::kError, {}, Error("upstream: curl_easy_init failed")});
      return;
    }
    t->easy = h;
    t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
    t->headers = curl_slist_append(t->headers, t->key_header.c_str());
    t->headers = curl_slist_append(t->headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(h, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // One connection per running transfer: libcurl 7.88 pauses an HTTP/2
    // stream by pausing its whole connection, which would let one slow
    // browser hold back every exchange multiplexed with it.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Impl::OnRequestReady);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get());
    curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The stall timeout is ours (CutStalled): curl's speed check averages
    // over several seconds and so lets short stalls through.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.ConnectTimeoutSeconds);
    if (!options.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.CAFile.c_str());
    if (CURLMcode rc = curl_multi_add_handle(multi, h); rc != CURLM_OK) {
      Release(*t);
      t->Deliver(StreamItem{StreamItem::Kind::kError, {}, Errorf("upstream: %s", curl_multi_strerror(rc))});
      return;
    }
    active.emplace(h, std::move(t));
  }

  // Drops the easy handle; the reader gets nothing more.
  void Remove(Transfer::State& t) {
    if (!t.easy) return;
    CURL* h = t.easy;
    curl_multi_remove_handle(multi, h);
    Release(t);
    {
      std::lock_guard lock(t.mu);
      t.finished = true;
    }
    active.erase(h);  // may drop the last reference to `t`
  }

  static void Release(Transfer::State& t) {
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
  }

  // Fails every transfer that has waited on the model for longer than the
  // stall timeout.
  void CutStalled(Clock::time_point now) {
    const auto limit = std::chrono::seconds(options.StallTimeoutSeconds);
    std::vector<std::shared_ptr<Transfer::State>> stalled;
    for (const auto& [h, t] : active) {
      if (t->quiet_since && now - *t->quiet_since > limit) stalled.push_back(t);
    }
    for (const std::shared_ptr<Transfer::State>& t : stalled) {
      CURL* h = t->easy;
      curl_multi_remove_handle(multi, h);
      Release(*t);
      active.erase(h);
      t->Deliver(StreamItem{StreamItem::Kind::kError, {},
                            Errorf("model API request failed: Operation too slow: the model sent no data for %ds",
                                   options.StallTimeoutSeconds)});
    }
  }

  void ReapFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* h = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      auto it = active.find(h);
      if (it == active.end()) continue;
      std::shared_ptr<Transfer::State> t = it->second;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t->status);
      StreamItem last;
      if (t->status >= 400) {
        std::string text = ApiErrorText(t->error_body);
        last.kind = StreamItem::Kind::kError;
        last.error = text.empty() ? Errorf("model API answered status %d", t->status)
                                  : Errorf("model API answered status %d: %s", t->status, text);
      } else if (rc != CURLE_OK) {
        last.kind = StreamItem::Kind::kError;
        last.error = Errorf("model API request failed: %s", t->errbuf[0] ? t->errbuf : curl_easy_strerror(rc));
      }
      curl_multi_remove_handle(multi, h);
      Release(*t);
      active.erase(it);
      if (!t->failed_in_write) t->Deliver(std::move(last));
    }
  }

  // The write callback: raw reply bytes, on the upstream thread.
  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer::State*>(user);
    const size_t n = size * count;
    if (t->status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status >= 400) {
      t->quiet_since = Clock::now();
      t->error_body.append(data, std::min(n, kMaxErrorBody - std::min(kMaxErrorBody, t->error_body.size())));
      return n;
    }
    {
      std::lock_guard lock(t->mu);
      if (t->queue.size() >= t->capacity) {
        t->paused = true;  // curl hands the same bytes again once resumed
        t->quiet_since.reset();
        return CURL_WRITEFUNC_PAUSE;
      }
    }
    t->quiet_since = Clock::now();
    t->scratch.clear();
    Error err = t->reader.Feed(std::string_view(data, n), t->scratch);
    for (std::string& event : t->scratch) t->Deliver(StreamItem{StreamItem::Kind::kEvent, std::move(event), {}});
    if (err) {
      t->failed_in_write = true;
      t->Deliver(StreamItem{StreamItem::Kind::kError, {}, Errorf("model API reply: %v", err)});
      return 0;  // ends the transfer
    }
    return n;
  }

  // Header bytes count as the model's sign of life too.
  static size_t OnHeader(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer::State*>(user)->quiet_since = Clock::now();
    return size * count;
  }

  // The connection is ready and the request goes out: from here on the
  // stall clock runs (connecting is the connect timeout's).
  static int OnRequestReady(void* user, char*, char*, int, int) {
    static_cast<Transfer::State*>(user)->quiet_since = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->epfd, EPOLL_CTL_DEL, fd, nullptr);  // may be closed already
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = fd;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
    if (epoll_ctl(self->epfd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
      epoll_ctl(self->epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      self->deadline.reset();
    } else {
      self->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }
};

namespace {
std::mutex g_start_mu;
Upstream* g_upstream = nullptr;  // lives until exit, like its thread
}  // namespace

Upstream::Upstream(UpstreamOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->options = options_;
}

Error Upstream::Start(UpstreamOptions options) {
  std::lock_guard lock(g_start_mu);
  if (g_upstream) return Error("upstream: already started");
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Errorf("upstream: curl_global_init: %s", curl_easy_strerror(rc));
  }
  auto up = std::unique_ptr<Upstream>(new Upstream(std::move(options)));
  if (Error err = up->impl_->Init()) return err;
  Impl* impl = up->impl_.get();
  std::thread([impl] { impl->Run(); }).detach();
  g_upstream = up.release();
  return {};
}

Result<Upstream*> Upstream::Get() {
  {
    std::lock_guard lock(g_start_mu);
    if (g_upstream) return g_upstream;
  }
  Error err = Start(UpstreamOptionsFromEnv());
  std::lock_guard lock(g_start_mu);
  if (g_upstream) return g_upstream;  // started here or by a racing caller
  return err;
}

std::unique_ptr<Transfer> Upstream::Post(std::string url, std::string api_key, std::string body) {
  auto state = std::make_shared<Transfer::State>();
  state->url = std::move(url);
  state->body = std::move(body);
  state->key_header = "x-goog-api-key: " + api_key;
  state->capacity = options_.QueueCapacity == 0 ? 1 : options_.QueueCapacity;
  state->loop = impl_.get();
  impl_->Enqueue(Impl::Op::kAdd, state);
  return std::unique_ptr<Transfer>(new Transfer(std::move(state)));
}

Transfer::~Transfer() { Cancel(); }

void Transfer::Cancel() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->finished = true;
  }
  state_->loop->Enqueue(Upstream::Impl::Op::kCancel, state_);
}

asio::awaitable<StreamItem> Transfer::Next() {
  bool resume = false;
  std::optional<StreamItem> ready;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->queue.empty()) ready = state_->PopLocked(resume);
  }
  if (resume) state_->loop->Enqueue(Upstream::Impl::Op::kResume, state_);
  if (ready) co_return std::move(*ready);

  // The initiation captures a plain pointer: g++ 12 may destroy a temporary
  // of a co_await expression twice, which a shared_ptr copy cannot survive.
  // The state outlives the wait, as this Transfer does.
  State* state = state_.get();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(StreamItem)>(
      [state](auto handler) {
        asio::any_io_executor ex =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        Waiter w{asio::any_completion_handler<void(StreamItem)>(std::move(handler)), std::move(ex)};
        bool resume = false;
        std::unique_lock lock(state->mu);
        if (state->queue.empty()) {
          state->waiter.emplace(std::move(w));
          return;
        }
        StreamItem item = state->PopLocked(resume);  // raced with a delivery
        lock.unlock();
        if (resume) state->loop->Enqueue(Upstream::Impl::Op::kResume, state->shared_from_this());
        std::move(w).Complete(std::move(item));
      },
      asio::use_awaitable);
}

}  // namespace brinmoor::gemini
