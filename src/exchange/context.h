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

// The most reply text one exchange keeps (and audits) before it stops
// reading the model: far above any model's output limit.
inline constexpr std::size_t kDefaultMaxReplyBytes = 4u << 20;

// The silence of the model after which the event stream carries a comment
// line, so that proxies and load balancers do not end it as idle.
inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{15};

// The steps of an exchange, in order (ChatRequest::Chat).
enum class Step { kAdmit, kTurns, kOpenStream, kRelay, kEnd, kAudit };

struct Context {
  std::shared_ptr<const gemini::ModelApi> api;
  std::string model_name;
  std::size_t max_reply_bytes = kDefaultMaxReplyBytes;  // the most reply text read and kept
  // A comment line after this much silence of the model, then again after
  // each such stretch; zero: none.
  std::chrono::seconds heartbeat_interval = kDefaultHeartbeatInterval;
  // A browser that has gone (a failed write, its connection closed) stops
  // the exchange's reading of the model.
  bool cancel_on_disconnect = false;
  std::shared_ptr<AuditLog> audit;  // never null for an exchange
  std::shared_ptr<Ledger> ledger;   // never null for an exchange
  // Tests only: called as the exchange enters each step (kAdmit once the
  // chat is admitted, kRelay once per chunk before it is relayed), so that
  // a fault can be thrown where it would hurt. Empty in the service.
  std::function<void(Step)> probe = nullptr;
};

}  // namespace brinmoor::exchange
