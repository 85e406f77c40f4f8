// The settings beyond the command line, read once from the environment by
// main and handed to the parts that use them. Start-up thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>

#include "base/error.h"

namespace brinmoor::config {

struct Settings {
  std::chrono::seconds HeaderTimeout{60};  // BRINMOOR_HEADER_TIMEOUT_SECONDS
  std::chrono::seconds BodyTimeout{60};    // BRINMOOR_BODY_TIMEOUT_SECONDS
  std::size_t MaxReplyBytes = 4u << 20;    // BRINMOOR_MAX_REPLY_BYTES
};

// Looks a variable up; null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The settings from `env` (std::getenv by default), defaults for unset or
// empty variables; an error naming the variable when a value is not a whole
// number above zero.
Result<Settings> ReadSettings(const EnvLookup& env = [](const char* name) { return std::getenv(name); });

}  // namespace brinmoor::config
