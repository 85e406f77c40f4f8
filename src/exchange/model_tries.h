// The tries of an exchange's model before its reply begins. A 429, 500,
// 502, 503 or 504, or a connection that fails before any answer, is tried
// again on the same model up to `retries` times, after the wait the answer
// asks for (Retry-After, or the API's retryDelay) or else an exponential
// backoff with jitter from 0.5 s, unless the exchange's waits would pass the
// budget; then, after a 404, a 429, any 5xx or such a connection failure,
// the agent's next fallback model, with retries of its own. Nothing is tried
// again once a chunk of the reply came (its text may have reached the
// browser), nor after 400, 401, 403 or a blocked prompt. Each retry and each
// fallback is one WRN record (tag "server/ai") and is counted. The waits run
// on brinmoor::Clock; the exchange's stop (its stop hook: Interrupt) and the
// service's orderly stop end a wait at once, and the exchange then ends
// with the failure it had.
//
// Threads: the exchange's executor only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/model_conf.h"
#include "base/clock.h"
#include "base/error.h"
#include "exchange/open_exchanges.h"
#include "gemini/client.h"
#include "metrics/metrics.h"

namespace brinmoor::exchange {

// Whether `stream`, failed before its first chunk, is worth another try
// on its own model.
bool Transient(const gemini::ReplyStream& stream);
// Whether it is worth a try on the next fallback model.
bool WorthFallback(const gemini::ReplyStream& stream);
// The wait before retry `retry` (0 for the first) when the answer asks for
// none: 0.5 s times 2^retry, stretched by `jitter` (0 to 1) up to twice that.
Clock::duration Backoff(int retry, double jitter);

class ModelTries {
 public:
  struct Setup {
    const agent::ModelConf* conf = nullptr;  // the agent's; outlives the tries
    std::string_view service_model;          // -model
    std::string_view agent;                  // the agent's ID, for records and metrics
    int retries = 0;                         // per model
    std::chrono::seconds budget{0};          // of waiting, over the exchange
    std::function<double()> jitter;          // empty: a random fraction
    metrics::Metrics* metrics = nullptr;     // may be null
  };

  // `first` is the request to the first model, not yet sent; `client`,
  // `control` and everything `setup` points to outlive the tries.
  ModelTries(gemini::ModelClient& client, gemini::ReplyStream first, Setup setup, ExchangeControl& control,
             const boost::asio::any_io_executor& executor);
  ModelTries(const ModelTries&) = delete;
  ModelTries& operator=(const ModelTries&) = delete;

  // The reply's first chunk (or its end, or the failure of the last try),
  // as ReplyStream::NextChunk gives it, after as many tries as it takes.
  // Once it gave a chunk or the end, read on with stream().NextChunk().
  boost::asio::awaitable<Result<std::optional<gemini::GenerateContentResponse>>> FirstChunk();

  // The stream of the try now: the one that answers, or the last to fail.
  gemini::ReplyStream& stream() { return stream_; }
  const gemini::ReplyStream& stream() const { return stream_; }

  // The model of the try now when it is not the service's; empty when it is.
  std::string_view OtherModel() const;

  // Stops the exchange's reading of the model now: the stream is
  // interrupted and a wait under way ends (no further try).
  void Interrupt();

 private:
  // After a failed try: waits and prepares the next one, or gives false when
  // there is none (the failure stands).
  boost::asio::awaitable<bool> TryAgain(const Error& failure);
  bool Retry(const Error& failure, Clock::duration& wait);
  bool FallBack(const Error& failure);
  boost::asio::awaitable<void> Wait(Clock::duration wait);
  bool Stopping() const;
  void CountAnswer();

  gemini::ModelClient& client_;
  gemini::ReplyStream stream_;
  Setup setup_;
  ExchangeControl& control_;
  Timer timer_;
  std::size_t model_ = 0;     // index of the model now (ModelAt)
  int retries_ = 0;           // of the model now
  Clock::duration waited_{};  // over the exchange
};

}  // namespace brinmoor::exchange
