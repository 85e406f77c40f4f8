/*
 * Keeps a linked list of the open exchanges and passes stop requests on to them. Add and Remove
 * change the list under one mutex; StopAll and ServiceStopping set a lasting flag, copy the list
 * under that mutex, and post the request to each exchange's executor, where its hooks run.
 */
#include "exchange/open_exchanges.h"

#include <vector>

#include <boost/asio/post.hpp>

namespace brinmoor::exchange {

void ExchangeControl::RequestStop(StopReason reason) {
  // The reason is set before the hook runs, so code the hook wakes already sees it.
  if (reason_ != StopReason::kNone || reason == StopReason::kNone) return;
  reason_ = reason;
  if (hook_) hook_();
}

void ExchangeControl::ServiceStopping() {
  if (service_stopping_) return;
  service_stopping_ = true;
  if (wait_hook_) wait_hook_();
}

std::shared_ptr<ExchangeControl> OpenExchanges::Add(boost::asio::any_io_executor executor) {
  auto control = std::make_shared<ExchangeControl>(std::move(executor));
  bool stop_now = false;
  {
    std::lock_guard lock(mu_);
    // The list holds raw pointers, so an exchange must be removed before its last shared_ptr goes.
    control->next_ = head_;
    if (head_ != nullptr) head_->prev_ = control.get();
    head_ = control.get();
    control->listed_ = true;
    ++open_;
    // Read under the lock that links the control: a concurrent StopAll either finds it in the list
    // or has already set this flag.
    stop_now = stopping_;
    control->service_stopping_ = service_stopping_;
  }
  // Begun after the grace time: it stops before it reads anything.
  if (stop_now) control->RequestStop(StopReason::kShutdown);
  return control;
}

void OpenExchanges::Remove(ExchangeControl& control) {
  std::lock_guard lock(mu_);
  // A second Remove stops here, so open_ is not lowered twice.
  if (!control.listed_) return;
  if (control.prev_ != nullptr) control.prev_->next_ = control.next_;
  if (control.next_ != nullptr) control.next_->prev_ = control.prev_;
  if (head_ == &control) head_ = control.next_;
  control.prev_ = control.next_ = nullptr;
  control.listed_ = false;
  if (--open_ == 0) idle_.notify_all();
}

std::size_t OpenExchanges::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void OpenExchanges::StopAll() {
  std::vector<std::shared_ptr<ExchangeControl>> open;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The shared pointers keep each control alive until its posted call has run, even if it is
    // removed meanwhile.
    for (ExchangeControl* c = head_; c != nullptr; c = c->next_) open.push_back(c->shared_from_this());
  }
  // Each exchange is stopped on its own thread, where it may be awaiting the model.
  for (auto& control : open) {
    boost::asio::post(control->executor(), [control] { control->RequestStop(StopReason::kShutdown); });
  }
}

void OpenExchanges::ServiceStopping() {
  std::vector<std::shared_ptr<ExchangeControl>> open;
  {
    std::lock_guard lock(mu_);
    service_stopping_ = true;
    for (ExchangeControl* c = head_; c != nullptr; c = c->next_) open.push_back(c->shared_from_this());
  }
  for (auto& control : open) {
    boost::asio::post(control->executor(), [control] { control->ServiceStopping(); });
  }
}

bool OpenExchanges::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return open_ == 0; });
}

}  // namespace brinmoor::exchange
