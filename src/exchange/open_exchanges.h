// The open chat exchanges of the process: how many are open, a way to wait
// for none, and a way to stop them all (the end of the grace time at
// shutdown). Only the Ledger adds and removes exchanges, as each begins and
// ends; an orderly stop asks it through the Ledger too.
//
// Threads: an ExchangeControl belongs to its exchange's executor (one io
// thread); the registry is called from any thread and takes its lock only
// as an exchange begins or ends, never per relayed event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace brinmoor::exchange {

// Why an exchange was asked to stop early.
enum class StopReason { kNone, kShutdown, kBrowserGone };

// One open exchange as the registry and the exchange itself see it.
class ExchangeControl : public std::enable_shared_from_this<ExchangeControl> {
 public:
  explicit ExchangeControl(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ExchangeControl(const ExchangeControl&) = delete;
  ExchangeControl& operator=(const ExchangeControl&) = delete;

  // The exchange's executor only, for everything below.
  StopReason stop_reason() const { return reason_; }
  // The first reason is kept; the stop hook runs once.
  void RequestStop(StopReason reason);
  // What stops the exchange's reading of the model now; set once it reads.
  void SetStopHook(std::function<void()> hook) { hook_ = std::move(hook); }
  // The service has begun an orderly stop: the exchange starts no wait of
  // its own (a retry's) and ends the one under way, by the wait hook.
  bool service_stopping() const { return service_stopping_; }
  void ServiceStopping();
  void SetWaitHook(std::function<void()> hook) { wait_hook_ = std::move(hook); }
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  friend class OpenExchanges;
  boost::asio::any_io_executor executor_;
  StopReason reason_ = StopReason::kNone;
  std::function<void()> hook_;
  bool service_stopping_ = false;
  std::function<void()> wait_hook_;
  // The registry's list, under its lock.
  ExchangeControl* prev_ = nullptr;
  ExchangeControl* next_ = nullptr;
  bool listed_ = false;
};

class OpenExchanges {
 public:
  OpenExchanges() = default;
  OpenExchanges(const OpenExchanges&) = delete;
  OpenExchanges& operator=(const OpenExchanges&) = delete;

  // An exchange starts on `executor`. After StopAll it is asked to stop at once.
  std::shared_ptr<ExchangeControl> Add(boost::asio::any_io_executor executor);
  // The exchange has ended; once only counts.
  void Remove(ExchangeControl& control);

  std::size_t Open() const;
  // Asks every open exchange, and every one that begins later, to stop
  // reading the model (StopReason::kShutdown). Any thread.
  void StopAll();
  // Tells every open exchange, and every one that begins later, that the
  // service is stopping (ExchangeControl::ServiceStopping). Any thread.
  void ServiceStopping();
  // Waits until no exchange is open or `deadline` passes; true when none is.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  ExchangeControl* head_ = nullptr;
  std::size_t open_ = 0;
  bool stopping_ = false;
  bool service_stopping_ = false;
};

}  // namespace brinmoor::exchange
