/*
 * Builds a UUID's text from sixteen bytes that a random source fills in, with the kernel as the
 * default source. An error from the source ends the call before any text is made.
 */
#include "agent/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "base/format.h"

namespace brinmoor::agent {

Error FillFromGetrandom(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
    // A signal cut the call short with nothing written, so the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      return Error(Sprintf("getrandom: %s", ErrnoText(e)), {}, e);
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> NewUUIDv4(const RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  if (Error err = random(b)) return Errorf("failed to make a random UUID: %w", err);
  // Keeps the low four bits: 0xC6 becomes 0x46, so the third group starts with 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace brinmoor::agent
