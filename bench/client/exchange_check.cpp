/*
 * Sorts each event of one exchange into a piece of text, a usage event or the closing marker, and
 * keeps the counts that decide whether the exchange was whole. Start() must run before each
 * exchange, then OnEvent() for its events in order of arrival, then Complete(). The stamp in a
 * piece and its receive time must come from the same clock, since their difference is stored as
 * the latency.
 */
#include "exchange_check.h"

#include <charconv>
#include <ctime>
#include <string_view>

namespace bench {

namespace {

// The text of a piece: the service's {"content":"..."} or the first part of
// the model API's candidate. Stamps are plain digits, so no unescaping.
bool PieceText(Format format, std::string_view data, std::string_view& text) {
  constexpr std::string_view kService = R"({"content":")";
  constexpr std::string_view kGemini = R"("text":")";
  std::size_t start;
  if (format == Format::kService) {
    if (data.substr(0, kService.size()) != kService) return false;
    start = kService.size();
  } else {
    const std::size_t at = data.find(kGemini);
    if (at == std::string_view::npos) return false;
    start = at + kGemini.size();
  }
  const std::size_t end = data.find('"', start);
  if (end == std::string_view::npos) return false;
  text = data.substr(start, end - start);
  return true;
}

}  // namespace

std::int64_t RealtimeMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void ExchangeCheck::Start() {
  pieces_ = 0;
  out_of_order_ = 0;
  bad_events_ = 0;
  usage_ = false;
  done_ = false;
  after_done_ = false;
  last_stamp_ = 0;
  first_received_us_ = 0;
}

void ExchangeCheck::OnEvent(std::string_view data, std::int64_t received_us) {
  if (done_) after_done_ = true;
  if (format_ == Format::kService) {
    if (data == "[DONE]") {
      done_ = true;
      return;
    }
    // The literal is exactly 20 characters long, so this tests for the key at the very start of
    // the event.
    if (data.substr(0, 20) == R"({"PromptTokenCount":)") {
      usage_ = true;
      return;
    }
  }
  std::string_view text;
  if (!PieceText(format_, data, text)) {
    ++bad_events_;
    return;
  }
  ++pieces_;
  if (first_received_us_ == 0) first_received_us_ = received_us;
  if (usage_) ++out_of_order_;  // a piece after the usage event
  if (!latencies_) return;
  std::int64_t stamp = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), stamp);
  if (ec != std::errc() || stamp <= 0) {
    ++bad_events_;
    return;
  }
  // Stamps must rise strictly, so 100, 105, 105 counts one fault. The mark follows the latest
  // stamp even when it went back: 100, 90, 95 also counts one, not two.
  if (stamp <= last_stamp_) ++out_of_order_;
  last_stamp_ = stamp;
  latencies_->push_back(received_us - stamp);
  // Pushed only after a latency was, so that equal indexes in both vectors mean the same piece.
  if (received_) received_->push_back(received_us);
}

bool ExchangeCheck::Complete(int expected_pieces) const {
  if (bad_events_ != 0 || out_of_order_ != 0 || after_done_) return false;
  if (expected_pieces > 0 && pieces_ != expected_pieces) return false;
  if (expected_pieces == 0 && pieces_ == 0) return false;
  if (format_ == Format::kService) return usage_ && done_;
  return true;
}

}  // namespace bench
