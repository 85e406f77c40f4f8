// Judges the events of one chat exchange as the load client receives them:
// counts the pieces of text, reads the send time that the stand-in model
// stamped into each, and checks order and completeness. It knows both answer
// formats: the service's ({"content":...} events, a usage event, "[DONE]")
// and the model API's own, which nginx relays unchanged. Single-threaded.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace bench {

enum class Format { kService, kGemini };

class ExchangeCheck {
 public:
  // `latencies` collects receive time minus send time in microseconds for
  // every stamped piece; null when the pieces carry no stamp.
  // `received`, when not null, collects the receive times beside them.
  ExchangeCheck(Format format, std::vector<std::int64_t>* latencies, std::vector<std::int64_t>* received = nullptr)
      : format_(format), latencies_(latencies), received_(received) {}
  ExchangeCheck(const ExchangeCheck&) = delete;
  ExchangeCheck& operator=(const ExchangeCheck&) = delete;

  // Forgets the previous exchange.
  void Start();

  // One event's data, received at `received_us` (CLOCK_REALTIME, µs).
  void OnEvent(std::string_view data, std::int64_t received_us);

  // Every piece came, in order, and the format's closing events too.
  bool Complete(int expected_pieces) const;

  int pieces() const { return pieces_; }
  int out_of_order() const { return out_of_order_; }
  int bad_events() const { return bad_events_; }
  // Receive time of the first piece; 0 before it.
  std::int64_t first_received_us() const { return first_received_us_; }

 private:
  Format format_;
  std::vector<std::int64_t>* latencies_;
  std::vector<std::int64_t>* received_;
  int pieces_ = 0;
  int out_of_order_ = 0;
  int bad_events_ = 0;
  bool usage_ = false;
  bool done_ = false;
  bool after_done_ = false;  // anything after "[DONE]" is a fault
  std::int64_t last_stamp_ = 0;
  std::int64_t first_received_us_ = 0;
};

// Microseconds since the Unix epoch, the clock the stand-in model stamps with.
std::int64_t RealtimeMicros();

}  // namespace bench
