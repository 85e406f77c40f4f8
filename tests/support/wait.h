// Waiting for an event that another process or thread brings about: a test
// polls for the state it needs, with a cap that only a hang reaches, rather
// than sleeping for a time a busy machine could overrun.
#pragma once

#include <chrono>
#include <functional>

namespace test_support {

// Polls `done` every 20 ms until it holds or `timeout` passes; whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace test_support
