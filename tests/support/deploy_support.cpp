/*
 * Fills in configuration templates, builds chat requests and runs one raw exchange while timing
 * it. ExchangeFrom notes the time and running size at each block, and ArrivalOf later turns a byte
 * offset into a time from those notes.
 */
#include "support/deploy_support.h"

#include "support/http_client.h"
#include "support/process.h"

namespace test_support {

std::string Fill(std::string text, const std::map<std::string, std::string>& fields) {
  for (const auto& [name, value] : fields) {
    const std::string mark = "@" + name + "@";
    // The search resumes behind the inserted value, so a value holding its own mark cannot loop.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

std::string Template(const std::string& name) { return ReadFile(std::string(SOURCE_DIR) + "/tests/deploy/" + name); }

namespace {

long long NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

long long Received::ArrivalOf(size_t offset) const {
  for (const auto& [when, size] : blocks) {
    // Sizes are running totals: with 100 and 250, offset 99 falls in the first block and offset
    // 100 in the second.
    if (offset < size) return when;
  }
  return 0;
}

Received ExchangeFrom(const std::string& source, int port, const std::string& request,
                      std::chrono::milliseconds timeout) {
  Received got;
  RawClient client(port, {.source = source, .must_connect = false, .on_data = [&](const std::string& block) {
                            got.raw += block;
                            got.blocks.emplace_back(NowMicros(), got.raw.size());
                          }});
  // A refused connection gives an empty result with status 0.
  if (!client.connected()) return got;
  client.Send(request);
  client.ReadToEnd(timeout);
  const HttpResponse parsed = ParseResponse(got.raw);
  got.status = parsed.status;
  got.body = parsed.body;
  return got;
}

std::string ChatRequest(const std::string& agent, const std::string& body, const std::string& extra_headers) {
  // The request asks for the connection to be closed because ExchangeFrom reads until the peer
  // closes.
  return "POST /" + agent +
         "/chat HTTP/1.1\r\nHost: brinmoor.test\r\nContent-Type: application/json\r\n"
         "User-Agent: deploy-test\r\nConnection: close\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace test_support
