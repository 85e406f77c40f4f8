// The wait an error answer asks for: the Retry-After field (delta-seconds
// only) and the retryDelay of the API's RetryInfo detail.
#include "gemini/retry_info.h"

#include <gtest/gtest.h>

namespace brinmoor::gemini {
namespace {

using std::chrono::milliseconds;

TEST(RetryAfterField, DeltaSecondsOnly) {
  // An empty wait means the field gives no usable answer, while "0" is a valid answer of no delay.
  // Blanks around the number are dropped, so " 30 " gives 30000 ms.
  const struct {
    const char* value;
    std::optional<milliseconds> wait;
  } cases[] = {
      {"1", milliseconds(1000)},
      {" 30 ", milliseconds(30000)},
      {"0", milliseconds(0)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"99999999999", std::nullopt},  // past a day
  };
  for (const auto& c : cases) EXPECT_EQ(RetryAfterField(c.value), c.wait) << c.value;
}

TEST(RetryInfoDelay, TheRetryDelayOfTheRetryInfoDetail) {
  // Puts details unchanged between the brackets of the array, so several details need their own
  // comma and an empty string gives an empty array.
  const auto body = [](const std::string& details) {
    return R"({
  "error": {
    "code": 429,
    "message": "quota",
    "status": "RESOURCE_EXHAUSTED",
    "details": [)" +
           details + R"(]
  }
}
)";
  };
  // Stops just before the value, so each case adds the value and the closing brace. "37s" gives
  // 37000 ms and "1.5s" gives 1500 ms, but "37" without its unit and the bare number 37 give
  // nothing. The type counts too: a retryDelay inside ErrorInfo is ignored, and a RetryInfo in
  // second place is still found.
  const std::string info = R"({"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": )";
  const struct {
    std::string body;
    std::optional<milliseconds> wait;
  } cases[] = {
      {body(info + R"("37s"})"), milliseconds(37000)},
      {body(info + R"("1.5s"})"), milliseconds(1500)},
      {body(R"({"@type": "type.googleapis.com/google.rpc.QuotaFailure"}, )" + info + R"("2s"})"), milliseconds(2000)},
      {body(info + R"("37"})"), std::nullopt},
      {body(info + R"(37})"), std::nullopt},
      {body(R"({"@type": "type.googleapis.com/google.rpc.ErrorInfo", "retryDelay": "3s"})"), std::nullopt},
      {body(""), std::nullopt},
      {"not json", std::nullopt},
      {R"({"error": {"code": 503}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryInfoDelay(c.body), c.wait) << c.body;
}

}  // namespace
}  // namespace brinmoor::gemini
