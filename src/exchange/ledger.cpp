/*
 * Joins a chat's admission by the limits, its listing among the open exchanges and its metrics
 * into one movable Entry. Begin and BeginShared differ in who counts the client limits, but both
 * finish in Enter, which turns admitted places into a listed Entry or passes the refusal on. A
 * non-null ledger_ in an Entry means that its end is still owed. End settles it in a fixed order:
 * metrics, spent tokens, places, stop hook, registry.
 */
#include "exchange/ledger.h"

#include <utility>

#include "base/coroutine_frame.h"

namespace brinmoor::exchange {

Ledger::Ledger(ChatLimitSettings limits, metrics::Metrics* metrics, std::optional<SharedLimitSettings> shared)
    : limits_(limits, metrics),
      metrics_(metrics),
      // Without a client limit the store would have nothing to count.
      shared_(shared && limits_.KeepsClients() ? std::make_unique<SharedLimits>(std::move(*shared), limits, metrics)
                                               : nullptr) {}

ChatLimits::Admission Ledger::AdmitBody(std::string_view client, std::size_t bytes) {
  return limits_.AdmitBody(client, bytes, Clock::now());
}

Ledger::Admission Ledger::Begin(std::string_view client, boost::asio::any_io_executor executor) {
  return Enter(limits_.Admit(client, Clock::now()), std::move(executor));
}

Ledger::Admission Ledger::Enter(ChatLimits::Admission places, boost::asio::any_io_executor executor,
                                SharedLimits::Lease lease) {
  Admission admission;
  if (!places.admitted) {
    admission.refused = places.refused;
    return admission;
  }
  // The ticket is released by its own destructor should listing fail.
  std::shared_ptr<ExchangeControl> control = open_.Add(std::move(executor));
  // The temporary is built here because Entry's constructor is private to Ledger, out of reach of
  // std::optional. Moving it into the optional nulls its ledger_, so its destruction counts no
  // end.
  admission.entry.emplace(Entry(*this, std::move(places.ticket), std::move(control), std::move(lease)));
  return admission;
}

BRINMOOR_COROUTINE_FRAME_WARNING_OFF
boost::asio::awaitable<Ledger::Admission> Ledger::BeginShared(std::string client,
                                                              boost::asio::any_io_executor executor) {
  // The process's own limit first: it protects this process, and costs the
  // store nothing when it refuses.
  ChatLimits::Admission places = limits_.Admit(client, Clock::now(), Counted::kProcessOnly);
  if (!places.admitted) co_return Enter(std::move(places), std::move(executor));
  // `places` stays held across the wait, so chats still waiting for the store already count
  // against the process's own limit. Leaving the coroutine in any way gives the place back through
  // the ticket.
  SharedLimits::Verdict verdict = co_await shared_->Admit(client, executor);
  switch (verdict.kind) {
    case SharedLimits::Verdict::Kind::kAdmitted:
      co_return Enter(std::move(places), std::move(executor), std::move(verdict.lease));
    case SharedLimits::Verdict::Kind::kRefused:
      co_return Enter(limits_.Refused(verdict.why, client, verdict.retry_after_seconds), std::move(executor));
    case SharedLimits::Verdict::Kind::kStoreFailed: break;
  }
  if (shared_->FailClosed())
    co_return Enter(limits_.Refused(Refusal::kBusy, client, ChatLimits::kRetryAfterOpenSeconds), std::move(executor));
  // Counted here until the store answers again.
  places = {};
  if (metrics_) metrics_->AdmittedLocally();
  // The first place was given back above. Were it still held, this chat would count twice, and
  // with max_exchanges at 1 it would be refused because of itself.
  co_return Enter(limits_.Admit(client, Clock::now()), std::move(executor));
}
BRINMOOR_COROUTINE_FRAME_WARNING_ON

Ledger::Entry::Entry(Ledger& ledger, ChatLimits::Ticket ticket, std::shared_ptr<ExchangeControl> control,
                     SharedLimits::Lease lease)
    : ledger_(&ledger),
      ticket_(std::move(ticket)),
      lease_(std::move(lease)),
      control_(std::move(control)),
      started_(Clock::now()) {
  if (ledger_->metrics_) ledger_->metrics_->ExchangeStarted();
}

// Taking other's ledger_ leaves it with no end to report, so one exchange is ended once however
// often its entry moves.
Ledger::Entry::Entry(Entry&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      ticket_(std::move(other.ticket_)),
      lease_(std::move(other.lease_)),
      control_(std::move(other.control_)),
      started_(other.started_),
      first_event_(other.first_event_),
      events_(other.events_) {}

Ledger::Entry::~Entry() { End({Outcome::kFailed}); }

void Ledger::Entry::EventRelayed() {
  if (events_++ == 0) first_event_ = Clock::now() - started_;
}

void Ledger::Entry::End(const ExchangeEnd& end) {
  // Cleared before anything else, so a second End, or the destructor after End, returns at the
  // next line.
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
  // Counted where the exchange's places are: the store, or the process.
  if (const std::uint64_t spent = end.tokens ? end.tokens->Spent() : 0; spent != 0) {
    // Spent before the ticket is released: its open place is what keeps the client's entry in the
    // table, and an emptied ticket ignores Spend. A ticket from a kProcessOnly admission has no
    // client entry and counts nothing here.
    ticket_.Spend(spent);
    lease_.Spend(spent, ledger->limits_);
  }
  ticket_ = {};
  lease_ = {};
  // The control is shared and may outlive this entry, so its hook is cleared here and not left to
  // its destruction.
  control_->SetStopHook(nullptr);
  // Last: an orderly stop that waits for no exchange open may go on at once.
  ledger->open_.Remove(*control_);
}

}  // namespace brinmoor::exchange
