#include "base/coarse_deadline.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

namespace brinmoor {

namespace asio = boost::asio;

// The deadlines of one io_context and the one timer that looks at them.
// Made with its timer, so that Asio's timer service is older than it and
// outlives it.
class DeadlineTicker final : public asio::io_context::service {
 public:
  static asio::io_context::id id;

  explicit DeadlineTicker(asio::io_context& io) : service(io), timer_(io) {}

  static DeadlineTicker& Of(const asio::any_io_executor& executor) {
    const auto* io = executor.target<asio::io_context::executor_type>();
    if (io == nullptr) std::abort();  // a programming error: deadlines run on io_contexts only
    return asio::use_service<DeadlineTicker>(io->context());
  }

  void Add(CoarseDeadline& d) {
    d.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &d;
    head_ = &d;
  }
  void Remove(CoarseDeadline& d) {
    if (d.prev_ != nullptr) d.prev_->next_ = d.next_;
    if (d.next_ != nullptr) d.next_->prev_ = d.prev_;
    if (head_ == &d) head_ = d.next_;
  }

  // A deadline is set for `at`: the timer must wake by then.
  void Watch(Clock::time_point at) {
    if (at < wakes_at_) WakeAt(at);
  }

 private:
  void shutdown() override {
    stopped_ = true;
    timer_.cancel();
  }

  void WakeAt(Clock::time_point at) {
    if (stopped_) return;
    wakes_at_ = at;
    timer_.expires_at(at);  // a wait for later ends with operation_aborted
    timer_.async_wait([this](boost::system::error_code ec) {
      Work().on_work_started();  // what Asio takes off once this returns
      if (ec != asio::error::operation_aborted) Look();
    });
    // The wait is no work of the loop's: a loop run until its work is done
    // returns once its connections are, whatever time limit is left.
    Work().on_work_finished();
  }

  asio::io_context::executor_type Work() { return get_io_context().get_executor(); }

  // Expires every deadline past its time and waits for the earliest of
  // the others, if any.
  void Look() {
    wakes_at_ = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    for (CoarseDeadline *d = head_, *next = nullptr; d != nullptr; d = next) {
      next = d->next_;
      if (d->at_ > now) {
        earliest = std::min(earliest, d->at_);
        continue;
      }
      d->at_ = Clock::time_point::max();
      d->expired_ = true;
      d->expire_();
    }
    if (earliest != Clock::time_point::max()) Watch(std::max(earliest, now + CoarseDeadline::kTick));
  }

  Timer timer_;
  CoarseDeadline* head_ = nullptr;
  Clock::time_point wakes_at_ = Clock::time_point::max();  // of the timer's wait; max: none
  bool stopped_ = false;
};

asio::io_context::id DeadlineTicker::id;

CoarseDeadline::CoarseDeadline(const asio::any_io_executor& executor, std::function<void()> expire)
    : ticker_(DeadlineTicker::Of(executor)), expire_(std::move(expire)) {
  ticker_.Add(*this);
}

CoarseDeadline::~CoarseDeadline() { ticker_.Remove(*this); }

void CoarseDeadline::ArmAt(Clock::time_point at) {
  at_ = at;
  expired_ = false;
  ticker_.Watch(at);
}

}  // namespace brinmoor
