// What every exchange of the service shares: the model API and the model's
// name, the bounds of an exchange, what a departed browser does, the audit
// log and the ledger. main makes one before serving; the chat handler builds
// each ChatRequest from it.
//
// Threads: read-only once serving starts; the audit log and the ledger it
// points to are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "exchange/audit_log.h"
#include "exchange/ledger.h"
#include "gemini/client.h"

namespace brinmoor::exchange {

// The steps of an exchange, in order (ChatRequest::Chat).
enum class Step { kAdmit, kTurns, kOpenStream, kRelay, kEnd, kAudit };

struct Context {
  std::shared_ptr<const gemini::ModelApi> api;
  std::string model_name;
  // The bounds come from the settings (no default here): the most reply
  // text read and kept, and the silence of the model after which the event
  // stream carries a comment line, then again after each such stretch
  // (zero: none).
  std::size_t max_reply_bytes;
  std::chrono::seconds heartbeat_interval;
  // A browser that has gone (a failed write, its connection closed) stops
  // the exchange's reading of the model.
  bool cancel_on_disconnect = false;
  std::shared_ptr<AuditLog> audit;  // never null for an exchange
  std::shared_ptr<Ledger> ledger;   // never null for an exchange
  // Tries of the model before its reply begins: retries per model after a
  // transient failure, and the most time the exchange waits between tries
  // (zero for either: none). `jitter`, when set, gives the random fraction
  // (0 to 1) of each backoff; tests fix it.
  int model_retries = 0;
  std::chrono::seconds model_retry_budget{0};
  std::function<double()> jitter = nullptr;
  // Tests only: called as the exchange enters each step (kAdmit once the
  // chat is admitted, kRelay once per chunk before it is relayed), so that
  // a fault can be thrown where it would hurt. Empty in the service.
  std::function<void(Step)> probe = nullptr;
};

}  // namespace brinmoor::exchange
