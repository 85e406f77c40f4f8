/*
 * Gets the first chunk of a model's reply, trying again when a try fails before the reply begins.
 * FirstChunk reads from stream_ and hands an error to TryAgain, which asks Retry for another go at
 * the same model and, if that is refused, FallBack for the next one. Both judge the failure from
 * stream_, which each new try then replaces, so whatever is needed from the failed stream has to
 * be read first. The retry count starts afresh with each model, while the time waited adds up
 * across them all.
 */
#include "exchange/model_tries.h"

#include <algorithm>
#include <charconv>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/coroutine_frame.h"
#include "base/format.h"
#include "exchange/agent_model.h"
#include "log/logger.h"

namespace brinmoor::exchange {

namespace {

namespace asio = boost::asio;
using Kind = gemini::ReplyFault::Kind;

log::Tag Log() { return log::T("server/ai"); }

constexpr auto kFirstBackoff = std::chrono::milliseconds(500);

// A missing reply is not enough: a stream that has recorded no fault has not failed.
bool FailedBeforeReply(const gemini::ReplyStream& stream) {
  return stream.MergedReply() == nullptr && stream.Fault().kind != Kind::kNone;
}

bool TransientStatus(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The way to the model failed before any byte of an answer.
bool ConnectionFailed(const gemini::ReplyStream& stream) {
  // Once a status has arrived, a transport fault no longer counts here, so it leads to neither a
  // retry nor a fallback.
  return stream.Fault().kind == Kind::kTransport && stream.AnswerStatus() == 0;
}

// One generator per thread needs no lock. The result is at least 0 and below 1.
double RandomFraction() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

// "0.73s"
std::string SecondsText(Clock::duration d) {
  char buf[32];
  const double seconds = std::chrono::duration<double>(d).count();
  const auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr) + "s";
}

// What failed, as the records say it: the status, or the connection's error.
std::string Failure(const gemini::ReplyStream& stream, const Error& failure) {
  if (ConnectionFailed(stream)) return Sprintf("failed before answering (%s)", EscapeControls(failure.message()));
  return Sprintf("answered status %d", stream.Fault().status);
}

}  // namespace

bool Transient(const gemini::ReplyStream& stream) {
  if (!FailedBeforeReply(stream)) return false;
  if (ConnectionFailed(stream)) return true;
  return stream.Fault().kind == Kind::kErrorAnswer && TransientStatus(stream.Fault().status);
}

// Wider than Transient: a 404 or a 501, say, skips the retries and goes straight to the next
// model.
bool WorthFallback(const gemini::ReplyStream& stream) {
  if (Transient(stream)) return true;
  if (!FailedBeforeReply(stream) || stream.Fault().kind != Kind::kErrorAnswer) return false;
  const int status = stream.Fault().status;
  return status == 404 || status == 429 || (status >= 500 && status <= 599);
}

Clock::duration Backoff(int retry, double jitter) {
  // The clamp keeps the shift defined for any count. Retry 2 with jitter 0.5 gives 500 ms * 4 = 2
  // s, plus 1 s, so 3 s.
  const Clock::duration base = kFirstBackoff * (1LL << std::clamp(retry, 0, 30));
  return base + std::chrono::duration_cast<Clock::duration>(base * std::clamp(jitter, 0.0, 1.0));
}

ModelTries::ModelTries(gemini::ModelClient& client, gemini::ReplyStream first, Setup setup, ExchangeControl& control,
                       const asio::any_io_executor& executor)
    : client_(client), stream_(std::move(first)), setup_(std::move(setup)), control_(control), timer_(executor) {}

BRINMOOR_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<Result<std::optional<gemini::GenerateContentResponse>>> ModelTries::FirstChunk() {
  while (true) {
    Result<std::optional<gemini::GenerateContentResponse>> next = co_await stream_.NextChunk();
    // Counted before TryAgain, which may replace the stream that holds the time and the model's
    // name.
    CountAnswer();
    if (next.ok()) co_return next;
    // Apart from the test above: g++ 12 mishandles a co_await inside || or ?:.
    const bool again = co_await TryAgain(next.error());
    if (!again) co_return next;
  }
}
BRINMOOR_COROUTINE_FRAME_WARNING_ON

std::string_view ModelTries::OtherModel() const {
  const std::string& model = stream_.ModelName();
  return model == setup_.service_model ? std::string_view() : std::string_view(model);
}

// The exchange may be reading or waiting, so both are ended. No flag is set here: TryAgain gives
// up because RequestStop records its reason before it runs the hook.
void ModelTries::Interrupt() {
  stream_.Interrupt();
  timer_.cancel();
}

asio::awaitable<bool> ModelTries::TryAgain(const Error& failure) {
  if (Stopping()) co_return false;
  Clock::duration wait{};
  if (Retry(failure, wait)) {
    co_await Wait(wait);
    // Wait returns the same way whether its time ran out or it was cut short, so the stop is
    // checked again.
    if (Stopping()) co_return false;
    stream_ = client_.StreamAgain(std::move(stream_), stream_.ModelName());
    co_return true;
  }
  co_return FallBack(failure);
}

// Whether the model now gets another try, and after which wait.
bool ModelTries::Retry(const Error& failure, Clock::duration& wait) {
  if (!Transient(stream_) || retries_ >= setup_.retries) return false;
  const std::string_view model = stream_.ModelName();
  const std::optional<std::chrono::milliseconds> asked = stream_.Fault().asked_wait;
  // A wait the answer asks for replaces the backoff. retries_ is still the count before this
  // retry, so the first backs off by 0.5 to 1 s.
  wait = asked ? Clock::duration(*asked) : Backoff(retries_, setup_.jitter ? setup_.jitter() : RandomFraction());
  // Nothing is counted before this check. With 9 s waited and a budget of 10 s, a wait of 1 s is
  // allowed and 1.5 s is refused; TryAgain then turns to FallBack.
  if (waited_ + wait > setup_.budget) {
    Log().Inff("Model %q %s; not trying it again: waiting %s would pass the retry budget of %ds", model,
               Failure(stream_, failure), SecondsText(wait), setup_.budget.count());
    return false;
  }
  ++retries_;
  waited_ += wait;
  Log().Wrnf("Model %q %s; trying it again in %s (retry %d of %d)", model, Failure(stream_, failure), SecondsText(wait),
             retries_, setup_.retries);
  if (setup_.metrics) setup_.metrics->ModelRetried(setup_.agent, model, stream_.Fault().status);
  return true;
}

// Whether the next fallback model gets a try; prepares it.
bool ModelTries::FallBack(const Error& failure) {
  // With three models, indexes 0 and 1 can still fall back and index 2 cannot.
  if (!WorthFallback(stream_) || model_ + 1 >= ModelCount(*setup_.conf)) return false;
  ++model_;
  // waited_ is kept, so the next model's retries share what is left of the budget.
  retries_ = 0;
  const std::string_view next = ModelAt(*setup_.conf, setup_.service_model, model_);
  const std::string& failed = stream_.ModelName();
  Log().Wrnf("Model %q %s; falling back to model %q at once", failed, Failure(stream_, failure), next);
  if (setup_.metrics) setup_.metrics->ModelFellBack(setup_.agent, failed, stream_.Fault().status);
  stream_ = client_.StreamAgain(std::move(stream_), next);
  return true;
}

asio::awaitable<void> ModelTries::Wait(Clock::duration wait) {
  // The service's orderly stop ends the wait; so does the exchange's stop,
  // through Interrupt.
  control_.SetWaitHook([this] { timer_.cancel(); });
  // The timer is cancelled to end the wait early; as_tuple turns that into a value, where it would
  // otherwise throw.
  timer_.expires_after(wait);
  (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  // The hook captures this, so it must not stay behind in the control after the wait.
  control_.SetWaitHook(nullptr);
}

bool ModelTries::Stopping() const { return control_.stop_reason() != StopReason::kNone || control_.service_stopping(); }

void ModelTries::CountAnswer() {
  if (setup_.metrics == nullptr) return;
  if (const std::optional<Clock::duration> after = stream_.TimeToAnswer()) {
    setup_.metrics->ModelAnswered(setup_.agent, stream_.ModelName(), *after);
  }
}

}  // namespace brinmoor::exchange
