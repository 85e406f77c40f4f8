// Test support for the deployment tests: their configuration templates
// (tests/deploy/*.in) filled in, and a client that connects from a chosen
// loopback address and notes when each block of the answer arrived.
// Single-threaded use.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// `text` with every "@NAME@" of `fields` replaced.
std::string Fill(std::string text, const std::map<std::string, std::string>& fields);

// The content of tests/deploy/<name>.
std::string Template(const std::string& name);

// One answer as the client received it.
struct Received {
  std::string raw;   // every byte, head included
  std::string body;  // de-chunked
  int status = 0;
  // For each block received: the wall-clock time of its arrival
  // (microseconds since the epoch) and the size of `raw` with it.
  std::vector<std::pair<long long, size_t>> blocks;

  // When the byte at `offset` of `raw` arrived; 0 if it never did.
  long long ArrivalOf(size_t offset) const;
};

// Sends `request` to 127.0.0.1:port from `source` (an address of the
// loopback net, e.g. "127.0.0.2") and reads until the peer closes.
Received ExchangeFrom(const std::string& source, int port, const std::string& request,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A POST of the chat body `body` to `agent`'s chat route, with extra header
// lines (each ending in "\r\n").
std::string ChatRequest(const std::string& agent, const std::string& body, const std::string& extra_headers = "");

}  // namespace test_support
