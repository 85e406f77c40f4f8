// The words of an exchange's end: how an exchange ended, and why a chat was
// refused before it reached the model. The exchange decides them; records
// and the metrics' labels use their names. Header only (the metrics library
// maps them without linking the exchange's); any thread.
#pragma once

#include <string_view>

namespace brinmoor::exchange {

// How an exchange ended.
enum class Outcome {
  kComplete,           // the model's reply came whole
  kBlocked,            // the model blocked the prompt or the reply
  kModelError,         // the model answered an error status, or a reply that could not be read
  kTransportError,     // the way to the model failed (connect, reset, stall)
  kReplyTooLong,       // the reply passed the most an exchange keeps
  kStoppedAtShutdown,  // still open when the grace time ran out
  kBrowserGone,        // stopped because the browser left (BRINMOOR_CANCEL_ON_DISCONNECT)
  kFailed,             // a fault of the service itself while relaying
};

inline constexpr Outcome kOutcomes[] = {Outcome::kComplete,       Outcome::kBlocked,      Outcome::kModelError,
                                        Outcome::kTransportError, Outcome::kReplyTooLong, Outcome::kStoppedAtShutdown,
                                        Outcome::kBrowserGone,    Outcome::kFailed};

constexpr std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kComplete: return "complete";
    case Outcome::kBlocked: return "blocked";
    case Outcome::kModelError: return "model_error";
    case Outcome::kTransportError: return "transport_error";
    case Outcome::kReplyTooLong: return "reply_too_long";
    case Outcome::kStoppedAtShutdown: return "stopped_at_shutdown";
    case Outcome::kBrowserGone: return "browser_gone";
    case Outcome::kFailed: return "failed";
  }
  return "unknown";
}

// Why a chat was refused before it reached the model.
enum class Refusal {
  kBusy,             // the process holds its most open exchanges (or chat bodies)
  kClientExchanges,  // the client holds its most open exchanges
  kClientRate,       // the client has no token left this minute
  kClientTokens,     // the client has spent its model tokens of the last day
};

inline constexpr Refusal kRefusals[] = {Refusal::kBusy, Refusal::kClientExchanges, Refusal::kClientRate,
                                        Refusal::kClientTokens};

// The limit's name, as the refusal record ("busy limit reached") and the metrics show it.
constexpr std::string_view RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::kBusy: return "busy";
    case Refusal::kClientExchanges: return "client_exchanges";
    case Refusal::kClientRate: return "client_rate";
    case Refusal::kClientTokens: return "client_tokens";
  }
  return "unknown";
}

}  // namespace brinmoor::exchange
