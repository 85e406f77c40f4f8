#include "gemini/upstream.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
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

// A 2xx answer that is not an event stream, or a redirect (never followed:
// the key goes to the configured address only), fails the reply with its
// own error rather than reading as an empty one. Null for a usable answer.
Error UnusableAnswer(CURL* easy, long status) {
  if (status >= 300 && status < 400) return Errorf("model API answered status %d, a redirect (not followed)", status);
  const char* type = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
  if (type && EqualFoldAscii(MediaType(type), "text/event-stream")) return Error();
  return Errorf("model API answered status %d with Content-Type %q, not an event stream", status,
                type ? type : "");
}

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
  // Runs the completion on the waiter's executor: at once when the caller
  // is already running on it, else later.
  void Complete(StreamItem item) && {
    asio::any_io_executor ex = std::move(executor);
    asio::dispatch(ex, [h = std::move(handler), item = std::move(item)]() mutable { std::move(h)(std::move(item)); });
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

class Shard;

// State of one transfer, on its shard's thread only.
struct Transfer::State : std::enable_shared_from_this<Transfer::State> {
  std::string url;
  std::string body;
  std::string key_header;
  std::size_t capacity = 8;
  Shard* shard = nullptr;  // the one it runs on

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

  std::deque<StreamItem> queue;
  std::optional<Waiter> waiter;
  bool paused = false;    // the transfer waits for the queue to drain
  bool finished = false;  // the last item is queued (or the transfer was cancelled)

  bool wake_listed = false;  // on the shard's list of readers to wake

  // Hands one item to the reader; a waiting reader is woken by the loop once
  // curl has returned (Shard::WakeReaders).
  void Deliver(StreamItem item);

  // Takes the front item; true in `resume` when the paused transfer should go on.
  StreamItem Pop(bool& resume) {
    StreamItem item = std::move(queue.front());
    queue.pop_front();
    resume = paused && queue.size() <= capacity / 2;
    if (resume) paused = false;
    return item;
  }
};

class Loop;

// One multi handle of a context's loop: its transfers, curl's timer for them
// and their stall clock. Its sockets are in the loop's epoll set. Everything
// here runs on the context's one thread.
class Shard {
 public:
  Shard(Loop& loop, std::uint32_t index, const UpstreamOptions& options)
      : loop_(loop), index_(index), options_(options) {
    init_error_ = Init();
  }
  ~Shard() { Shutdown(); }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  std::size_t Running() const { return active_.size(); }

  void Add(std::shared_ptr<Transfer::State> t);
  // The reader has made room: the paused transfer goes on.
  void Resume(Transfer::State& t);
  // Drops the easy handle; the reader gets nothing more.
  void Remove(Transfer::State& t);
  // A reader waits and its transfer has an item: wake it when curl is done.
  void ListWake(std::shared_ptr<Transfer::State> t);

  // A socket of this shard is ready.
  void SocketReady(int fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
  }

  // curl's due timeout, finished transfers, stalled ones.
  void Tick(Clock::time_point now) {
    while (deadline_ && *deadline_ <= now) {
      deadline_.reset();
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      now = Clock::now();
    }
    ReapFinished();
    if (!active_.empty() && now >= next_stall_scan_) {
      CutStalled(now);
      next_stall_scan_ = now + kStallScanInterval;
    }
  }

  // When Tick is next due; empty when nothing is.
  std::optional<Clock::time_point> NextWake() const {
    if (active_.empty()) return deadline_;
    if (!deadline_ || next_stall_scan_ < *deadline_) return next_stall_scan_;
    return deadline_;
  }

  void Shutdown(std::vector<Waiter>& dropped) {
    if (stopped_) return;
    stopped_ = true;
    for (auto& [h, t] : active_) {
      curl_multi_remove_handle(multi_, h);
      Release(*t);
      t->finished = true;
      if (t->waiter) dropped.push_back(std::move(*t->waiter));
      t->waiter.reset();
    }
    active_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  void Shutdown() {
    std::vector<Waiter> dropped;
    Shutdown(dropped);
  }

 private:
  Error Init() {
    multi_ = curl_multi_init();
    if (!multi_) return Error("upstream: curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Shard::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Shard::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return {};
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
    const auto limit = std::chrono::seconds(options_.StallTimeoutSeconds);
    std::vector<std::shared_ptr<Transfer::State>> stalled;
    for (const auto& [h, t] : active_) {
      if (t->quiet_since && now - *t->quiet_since > limit) stalled.push_back(t);
    }
    for (const std::shared_ptr<Transfer::State>& t : stalled) {
      CURL* h = t->easy;
      curl_multi_remove_handle(multi_, h);
      Release(*t);
      active_.erase(h);
      t->Deliver(StreamItem{StreamItem::Kind::kError, {},
                            Errorf("model API request failed: Operation too slow: the model sent no data for %ds",
                                   options_.StallTimeoutSeconds)});
    }
  }

  void ReapFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* h = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      auto it = active_.find(h);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer::State> t = it->second;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t->status);
      StreamItem last;
      Error unusable = rc == CURLE_OK && t->status < 400 ? UnusableAnswer(h, t->status) : Error();
      if (unusable) {
        last.kind = StreamItem::Kind::kError;
        last.error = std::move(unusable);
      } else if (t->status >= 400) {
        std::string text = ApiErrorText(t->error_body);
        last.kind = StreamItem::Kind::kError;
        last.error = text.empty() ? Errorf("model API answered status %d", t->status)
                                  : Errorf("model API answered status %d: %s", t->status, text);
      } else if (rc != CURLE_OK) {
        last.kind = StreamItem::Kind::kError;
        last.error = Errorf("model API request failed: %s", t->errbuf[0] ? t->errbuf : curl_easy_strerror(rc));
      }
      curl_multi_remove_handle(multi_, h);
      Release(*t);
      active_.erase(it);
      if (!t->failed_in_write) t->Deliver(std::move(last));
    }
  }

  // The write callback: raw reply bytes. Nothing may be thrown through
  // curl's C frames: a failure here ends this transfer (as a write error).
  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    try {
      return TakeBytes(data, size, count, static_cast<Transfer::State*>(user));
    } catch (...) {
      return 0;
    }
  }

  static size_t TakeBytes(char* data, size_t size, size_t count, Transfer::State* t) {
    const size_t n = size * count;
    if (t->status == 0) {
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
      if (t->status < 400) {
        if (Error unusable = UnusableAnswer(t->easy, t->status)) {
          t->failed_in_write = true;
          t->Deliver(StreamItem{StreamItem::Kind::kError, {}, std::move(unusable)});
          return 0;  // ends the transfer
        }
      }
    }
    if (t->status >= 400) {
      t->quiet_since = Clock::now();
      t->error_body.append(data, std::min(n, kMaxErrorBody - std::min(kMaxErrorBody, t->error_body.size())));
      return n;
    }
    if (t->queue.size() >= t->capacity) {
      t->paused = true;  // curl hands the same bytes again once resumed
      t->quiet_since.reset();
      return CURL_WRITEFUNC_PAUSE;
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

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*);

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Shard*>(user);
    if (timeout_ms < 0) {
      self->deadline_.reset();
    } else {
      self->deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  Loop& loop_;
  const std::uint32_t index_;  // in the loop's list, and in its epoll set's entries
  const UpstreamOptions options_;
  Error init_error_;
  bool stopped_ = false;
  CURLM* multi_ = nullptr;
  std::optional<Clock::time_point> deadline_;  // curl's timer
  Clock::time_point next_stall_scan_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer::State>> active_;
};

// The loop of one io_context: its shards, the epoll set of all their sockets
// (waited on through the context as one descriptor) and one timer.
// libcurl walks every connection of a multi handle when a transfer starts
// and again when it is removed, so with one handle for thousands of streams
// each exchange would cost in proportion to the streams open; shards of at
// most kShardTransfers keep that walk short. A new transfer goes to the first
// shard with room, so that a light load stays on one shard and its
// connections.
class Loop : public asio::execution_context::service {
 public:
  using key_type = Loop;
  static asio::execution_context::id id;

  explicit Loop(asio::io_context& ioc) : asio::execution_context::service(ioc), poller_(ioc), timer_(ioc) {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
      init_error_ = Error::FromErrno(errno, "epoll_create1", "");
      return;
    }
    boost::system::error_code ec;
    poller_.assign(epfd, ec);
    if (ec) {
      close(epfd);
      init_error_ = Errorf("upstream: %s", ec.message());
    }
  }
  ~Loop() override { shutdown(); }

  // Starts `t` on the first shard with room.
  void Add(std::shared_ptr<Transfer::State> t, const UpstreamOptions& options) {
    if (init_error_ || stopped_) {
      t->Deliver(StreamItem{StreamItem::Kind::kError, {}, init_error_ ? init_error_ : Error("upstream: stopped")});
      return;
    }
    Shard* shard = nullptr;
    for (const std::unique_ptr<Shard>& s : shards_) {
      if (s->Running() < kShardTransfers) {
        shard = s.get();
        break;
      }
    }
    if (!shard) {
      shards_.push_back(std::make_unique<Shard>(*this, static_cast<std::uint32_t>(shards_.size()), options));
      shard = shards_.back().get();
    }
    t->shard = shard;
    shard->Add(std::move(t));
  }

  int EpollFd() { return poller_.native_handle(); }
  void ListWake(std::shared_ptr<Transfer::State> t) { to_wake_.push_back(std::move(t)); }

  // Waits for the sockets and for the next timeout, whichever is due; with
  // no transfer running nothing is awaited, so an idle loop does not keep
  // its io_context running.
  void Rearm() {
    if (stopped_) return;
    bool running = false;
    std::optional<Clock::time_point> wake;
    for (const std::unique_ptr<Shard>& s : shards_) {
      running = running || s->Running() > 0;
      if (std::optional<Clock::time_point> w = s->NextWake(); w && (!wake || *w < *wake)) wake = w;
    }
    if (!running) {
      boost::system::error_code ignored;
      if (polling_) poller_.cancel(ignored);
      polling_ = false;
      ++poll_generation_;
      if (armed_) timer_.cancel();
      armed_.reset();
      return;
    }
    if (!polling_) {
      polling_ = true;
      poller_.async_wait(asio::posix::descriptor_base::wait_read,
                         [this, generation = ++poll_generation_](boost::system::error_code ec) {
                           if (ec || stopped_ || generation != poll_generation_) return;
                           polling_ = false;
                           Step(true);
                         });
    }
    if (wake && *wake <= Clock::now()) {
      // Due already (curl asks for a turn at once when a transfer starts): a
      // turn posted to this thread costs no system call, a timer two.
      PostStep();
      return;
    }
    if (wake == armed_) return;
    armed_ = wake;
    if (!wake) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(*wake);
    timer_.async_wait([this, generation = ++timer_generation_](boost::system::error_code ec) {
      if (ec || stopped_ || generation != timer_generation_) return;
      armed_.reset();
      Step(false);
    });
  }

  void PostStep() {
    if (step_posted_ || stopped_) return;
    step_posted_ = true;
    asio::post(poller_.get_executor(), [this] {
      step_posted_ = false;
      if (!stopped_) Step(false);
    });
  }

  // Readers listed outside a turn (curl may deliver while a reader resumes
  // its transfer) are woken in a turn of their own.
  void WakeSoon() {
    if (to_wake_.empty() || wake_posted_ || stopped_) return;
    wake_posted_ = true;
    asio::post(poller_.get_executor(), [this] {
      wake_posted_ = false;
      if (!stopped_) WakeReaders();
    });
  }

 private:
  static constexpr std::size_t kShardTransfers = 256;
  static constexpr int kMaxEvents = 256;

  void shutdown() override {
    if (stopped_) return;
    stopped_ = true;
    // Waiting readers are dropped last: dropping one may end its exchange.
    std::vector<Waiter> dropped;
    for (const std::unique_ptr<Shard>& s : shards_) s->Shutdown(dropped);
    to_wake_.clear();
    boost::system::error_code ignored;
    timer_.cancel();
    if (poller_.is_open()) poller_.close(ignored);  // closes the epoll set
  }

  // One turn: the ready sockets, then each shard's due work; then wait again
  // and wake the readers.
  void Step(bool sockets_ready) {
    // Sockets still ready after this (more than one epoll_wait returns) show
    // again when Rearm waits anew: asio re-registers the set, which reports
    // readiness that is already there.
    if (sockets_ready) {
      const int n = epoll_wait(poller_.native_handle(), events_, kMaxEvents, 0);
      for (int i = 0; i < n; ++i) {
        const std::uint32_t e = events_[i].events;
        int flags = 0;
        if (e & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (e & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (e & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        const std::uint64_t key = events_[i].data.u64;
        const std::size_t shard = key >> 32;
        if (shard < shards_.size()) shards_[shard]->SocketReady(static_cast<int>(key & 0xffffffffu), flags);
        WakeReaders();  // each reply's events go on at once, not after the whole batch
      }
    }
    const Clock::time_point now = Clock::now();
    for (const std::unique_ptr<Shard>& s : shards_) s->Tick(now);
    Rearm();
    WakeReaders();
  }

  // Resumes the readers that got an item during the last curl calls, on this
  // thread and at once: no round through the event loop per event. Never
  // called from inside curl, as the readers call curl again.
  void WakeReaders() {
    while (!to_wake_.empty()) {
      std::vector<std::shared_ptr<Transfer::State>> batch;
      batch.swap(to_wake_);
      for (const std::shared_ptr<Transfer::State>& t : batch) {
        t->wake_listed = false;
        if (!t->waiter || t->queue.empty()) continue;
        Waiter w = std::move(*t->waiter);
        t->waiter.reset();
        bool resume = false;
        StreamItem item = t->Pop(resume);
        if (resume) t->shard->Resume(*t);
        std::move(w).Complete(std::move(item));
      }
    }
  }

  Error init_error_;
  bool stopped_ = false;
  asio::posix::stream_descriptor poller_;  // the epoll set of the shards' sockets
  bool polling_ = false;                   // a wait on poller_ is pending
  std::uint64_t poll_generation_ = 0;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_;  // what timer_ waits for
  std::uint64_t timer_generation_ = 0;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::shared_ptr<Transfer::State>> to_wake_;
  bool wake_posted_ = false;
  bool step_posted_ = false;
  epoll_event events_[kMaxEvents] = {};
};

asio::execution_context::id Loop::id;

void Shard::Add(std::shared_ptr<Transfer::State> t) {
  if (init_error_ || stopped_) {
    t->Deliver(StreamItem{StreamItem::Kind::kError, {}, init_error_ ? init_error_ : Error("upstream: stopped")});
    return;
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
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Shard::OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Shard::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Shard::OnRequestReady);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The stall timeout is ours (CutStalled): curl's speed check averages
  // over several seconds and so lets short stalls through.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options_.ConnectTimeoutSeconds);
  if (!options_.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.CAFile.c_str());
  if (CURLMcode rc = curl_multi_add_handle(multi_, h); rc != CURLM_OK) {
    Release(*t);
    t->Deliver(StreamItem{StreamItem::Kind::kError, {}, Errorf("upstream: %s", curl_multi_strerror(rc))});
    return;
  }
  active_.emplace(h, std::move(t));
  loop_.Rearm();
  loop_.WakeSoon();
}

void Shard::Resume(Transfer::State& t) {
  if (!t.easy) return;
  t.quiet_since = Clock::now();  // the pause was the browser's wait, not the model's
  // May hand over bytes curl kept back, through OnWrite, before it returns.
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
  loop_.Rearm();
  loop_.WakeSoon();
}

void Shard::Remove(Transfer::State& t) {
  t.finished = true;
  if (!t.easy) return;
  CURL* h = t.easy;
  curl_multi_remove_handle(multi_, h);
  Release(t);
  active_.erase(h);  // may drop the last reference to `t`
  loop_.Rearm();
}

void Shard::ListWake(std::shared_ptr<Transfer::State> t) { loop_.ListWake(std::move(t)); }

int Shard::OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<Shard*>(user);
  const int epfd = self->loop_.EpollFd();
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);  // may be closed already
    return 0;
  }
  epoll_event ev{};
  ev.data.u64 = (static_cast<std::uint64_t>(self->index_) << 32) | static_cast<std::uint32_t>(fd);
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
  if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  return 0;
}

void Transfer::State::Deliver(StreamItem item) {
  if (item.kind != StreamItem::Kind::kEvent) finished = true;
  queue.push_back(std::move(item));
  if (waiter && !wake_listed) {
    wake_listed = true;
    shard->ListWake(shared_from_this());
  }
}

namespace {
std::mutex g_start_mu;
Upstream* g_upstream = nullptr;  // lives until exit
}  // namespace

Error Upstream::Start(UpstreamOptions options) {
  std::lock_guard lock(g_start_mu);
  if (g_upstream) return Error("upstream: already started");
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Errorf("upstream: curl_global_init: %s", curl_easy_strerror(rc));
  }
  // What every loop needs, tried once here so that a system that refuses
  // shows at start rather than at the first exchange.
  CURLM* multi = curl_multi_init();
  if (!multi) return Error("upstream: curl_multi_init failed");
  curl_multi_cleanup(multi);
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return Error::FromErrno(errno, "epoll_create1", "");
  close(epfd);
  g_upstream = new Upstream(std::move(options));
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

std::unique_ptr<Transfer> Upstream::Post(const asio::any_io_executor& executor, std::string url, std::string api_key,
                                         std::string body) {
  auto& ioc = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  Loop& loop = asio::use_service<Loop>(ioc);
  auto state = std::make_shared<Transfer::State>();
  state->url = std::move(url);
  state->body = std::move(body);
  state->key_header = "x-goog-api-key: " + api_key;
  state->capacity = options_.QueueCapacity == 0 ? 1 : options_.QueueCapacity;
  loop.Add(state, options_);
  return std::unique_ptr<Transfer>(new Transfer(std::move(state)));
}

Transfer::~Transfer() { Cancel(); }

void Transfer::Cancel() {
  if (state_->finished) return;
  state_->shard->Remove(*state_);
}

asio::awaitable<StreamItem> Transfer::Next() {
  State& state = *state_;
  if (!state.queue.empty()) {
    bool resume = false;
    StreamItem item = state.Pop(resume);
    if (resume) state.shard->Resume(state);
    co_return item;
  }
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(StreamItem)>(
      [&state](auto handler) {
        asio::any_io_executor ex =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        state.waiter.emplace(Waiter{asio::any_completion_handler<void(StreamItem)>(std::move(handler)), std::move(ex)});
      },
      asio::use_awaitable);
}

}  // namespace brinmoor::gemini
