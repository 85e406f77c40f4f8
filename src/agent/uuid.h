// Random version-4 UUIDs (RFC 9562) as 36-character lowercase texts, from the
// system's cryptographic random source. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace brinmoor::agent {

// Fills `buf` with random bytes, or gives why it cannot.
using RandomSource = std::function<Error(std::span<std::uint8_t> buf)>;

// getrandom(2), blocking until the kernel's pool is ready.
Error FillFromGetrandom(std::span<std::uint8_t> buf);

// A new UUID of version 4 from 16 bytes of `random`, e.g.
// "0f8e3c1a-5b2d-4e6f-9a7b-1c2d3e4f5a6b"; fails when the source fails.
Result<std::string> NewUUIDv4(const RandomSource& random = FillFromGetrandom);

}  // namespace brinmoor::agent
