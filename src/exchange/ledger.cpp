#include "exchange/ledger.h"

#include <utility>

namespace brinmoor::exchange {

Ledger::Ledger(ChatLimitSettings limits, metrics::Metrics* metrics) : limits_(limits, metrics), metrics_(metrics) {}

ChatLimits::Admission Ledger::AdmitBody(std::string_view client, std::size_t bytes) {
  return limits_.AdmitBody(client, bytes, Clock::now());
}

Ledger::Admission Ledger::Begin(std::string_view client, boost::asio::any_io_executor executor) {
  Admission admission;
  ChatLimits::Admission places = limits_.Admit(client, Clock::now());
  if (!places.admitted) {
    admission.refused = places.refused;
    return admission;
  }
  // The ticket is released by its own destructor should listing fail.
  std::shared_ptr<ExchangeControl> control = open_.Add(std::move(executor));
  admission.entry.emplace(Entry(*this, std::move(places.ticket), std::move(control)));
  return admission;
}

Ledger::Entry::Entry(Ledger& ledger, ChatLimits::Ticket ticket, std::shared_ptr<ExchangeControl> control)
    : ledger_(&ledger), ticket_(std::move(ticket)), control_(std::move(control)), started_(Clock::now()) {
  if (ledger_->metrics_) ledger_->metrics_->ExchangeStarted();
}

Ledger::Entry::Entry(Entry&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      ticket_(std::move(other.ticket_)),
      control_(std::move(other.control_)),
      started_(other.started_),
      first_event_(other.first_event_),
      events_(other.events_) {}

Ledger::Entry::~Entry() { End({Outcome::kFailed}); }

void Ledger::Entry::EventRelayed() {
  if (events_++ == 0) first_event_ = Clock::now() - started_;
}

void Ledger::Entry::End(const ExchangeEnd& end) {
  Ledger* const ledger = std::exchange(ledger_, nullptr);
  if (ledger == nullptr) return;
  if (ledger->metrics_) {
    ledger->metrics_->ExchangeEnded({.outcome = end.outcome,
                                     .model_status = end.model_status,
                                     .error_status = end.status,
                                     .first_event = first_event_,
                                     .duration = Clock::now() - started_,
                                     .events = events_,
                                     .agent = end.agent,
                                     .tokens = end.tokens});
  }
  ticket_ = {};
  control_->SetStopHook(nullptr);
  // Last: an orderly stop that waits for no exchange open may go on at once.
  ledger->open_.Remove(*control_);
}

}  // namespace brinmoor::exchange
