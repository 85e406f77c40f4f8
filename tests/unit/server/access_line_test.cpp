/*
 * Pins the text of the access log byte for byte by calling the formatters directly, with no server
 * running. A table of durations fixes how nanosecond counts are written, the same notation that
 * stands in the line's t= field. Two further tables build a request and a set of formatter
 * parameters for each row: one compares whole lines, the other only what follows the client,
 * status and method, to show which byte sequences are escaped. A change to padding, colour or
 * escaping needs its expected text changed here too.
 */
#include <gtest/gtest.h>

#include "server/web_log.h"

namespace {

using namespace brinmoor;
using std::chrono::nanoseconds;

// The unit steps up exactly at 1'000, 1'000'000 and 1'000'000'000 ns, and trailing zeros of the
// fraction go: 83'402'100 ns is 83.4021ms. From a minute on the smaller units stay even when zero,
// so an hour is 1h0m0s. A negative count keeps its sign and picks its unit by size.
TEST(DurationString, LargestUnitWithTrimmedFraction) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {950, "950ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'234'567 - 1'000'000, "234.567\u00b5s"},
      {2'000'000, "2ms"},
      {83'402'100, "83.4021ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {61'500'000'000, "1m1.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {-1'500, "-1.5\u00b5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::DurationString(nanoseconds(c.ns)), c.text) << c.ns;
}

// One row: the values put into the request and the parameters, and the complete line expected from
// them, final line feed included.
struct LineCase {
  const char* name;
  const char* client;
  int status;
  const char* method;
  const char* path;
  std::int64_t latency_ns;
  const char* user_agent;  // nullptr: no header
  const char* errors;
  const char* line;
};

// The client is padded to 15 columns and the method to 6, each followed by a space; longer values
// are written whole and push the rest to the right. An error text that ends in a line feed keeps
// it, so the 500 row ends in two. The rows at 199, 299, 301, 399 and 404 mark where the status
// colour changes.
TEST(FormatAccessLine, LaysOutTheLineByteForByte) {
  const LineCase cases[] = {
      {"padded client and method", "127.0.0.1", 200, "GET", "/tutor", 83'402'100, "curl/8.0", "",
       "127.0.0.1       \x1b[01;32m200\x1b[0m GET    /tutor t=83.4021ms ua=curl/8.0 msg=\n"},
      {"no user agent", "10.0.0.1", 404, "GET", "/x?a=1", 950, nullptr, "",
       "10.0.0.1        \x1b[01;31m404\x1b[0m GET    /x?a=1 t=950ns ua= msg=\n"},
      {"long IPv6 client written whole", "2001:db8:aaaa:bbbb::1", 301, "DELETE", "/", 0, "", "",
       "2001:db8:aaaa:bbbb::1 \x1b[01;33m301\x1b[0m DELETE / t=0s ua= msg=\n"},
      {"seven-letter method not cut", "", 101, "OPTIONS", "/a b", 1'500, "ua", "",
       "                \x1b[0m101\x1b[0m OPTIONS /a b t=1.5\u00b5s ua=ua msg=\n"},
      {"server error with private errors", "192.168.100.200", 500, "POST", "/t/chat", 61'500'000'000, "Mozilla/5.0",
       "Error #01: write tcp: broken pipe\n",
       "192.168.100.200 \x1b[01;31m500\x1b[0m POST   /t/chat t=1m1.5s ua=Mozilla/5.0 msg=Error #01: write tcp: broken "
       "pipe\n\n"},
      {"304 yellow", "::1", 304, "HEAD", "/assets/logo.png", 3'600'000'000'000, "b", "",
       "::1             \x1b[01;33m304\x1b[0m HEAD   /assets/logo.png t=1h0m0s ua=b msg=\n"},
      {"199 reset, 299 green, 399 yellow", "x", 199, "GET", "/", 2'000'000, nullptr, "",
       "x               \x1b[0m199\x1b[0m GET    / t=2ms ua= msg=\n"},
      {"299 green", "x", 299, "GET", "/", 0, nullptr, "",
       "x               \x1b[01;32m299\x1b[0m GET    / t=0s ua= msg=\n"},
      {"399 yellow", "x", 399, "GET", "/", 0, nullptr, "",
       "x               \x1b[01;33m399\x1b[0m GET    / t=0s ua= msg=\n"},
      // A decoded path can hold any byte: the controls in it must neither
      // start a record of their own nor reach the terminal raw.
      {"line feed in the path stays in the line", "x", 404, "GET", "/a\n2026-01-01T00:00:00Z INF - [http] forged", 0,
       nullptr, "",
       "x               \x1b[01;31m404\x1b[0m GET    /a%0A2026-01-01T00:00:00Z INF - [http] forged t=0s ua= msg=\n"},
      {"escape, return and delete percent-escaped", "x", 404, "GET", "/\x1b[8m\r\x7f\x01", 0, nullptr, "",
       "x               \x1b[01;31m404\x1b[0m GET    /%1B[8m%0D%7F%01 t=0s ua= msg=\n"},
      {"ordinary bytes unchanged", "x", 200, "GET", "/caf\xc3\xa9 %zz/\xff?q=a%0Ab", 0, "tab\there", "",
       "x               \x1b[01;32m200\x1b[0m GET    /caf\xc3\xa9 %zz/\xff?q=a%0Ab t=0s ua=tab\\there msg=\n"},
  };
  for (const auto& c : cases) {
    http::Context::Request req;
    // Setting the field only for a non-null value keeps a missing header apart from an empty one;
    // both must give a bare "ua=".
    if (c.user_agent != nullptr) req.set(boost::beast::http::field::user_agent, c.user_agent);
    http::LogFormatterParams p;
    // The parameters hold a pointer to the request, so req has to live until FormatAccessLine has
    // returned.
    p.Request = &req;
    p.ClientIP = c.client;
    p.StatusCode = c.status;
    p.Method = c.method;
    p.Path = c.path;
    p.Latency = nanoseconds(c.latency_ns);
    p.ErrorMessage = c.errors;
    EXPECT_EQ(server::FormatAccessLine(p), c.line) << c.name;
  }
}

// Line separators from outside (a decoded path, a user agent) stay inside
// the line: percent-escaped in the path as the controls are, escaped in the
// user agent as EscapeControls does.
TEST(FormatAccessLine, LineSeparatorsAreEscapedLikeControls) {
  // The literals are split after \xA8 and \xA9 because a hex escape takes in every hex digit that
  // follows, and the next letter is one. The last row holds near misses that must pass raw: U+2027
  // and U+202A, neighbours of the separators U+2028 and U+2029, and a sequence cut off after two
  // bytes at the path's end.
  const struct {
    const char* path;
    const char* user_agent;
    const char* want;  // from the path on
  } cases[] = {
      {"/a\xE2\x80\xA8"
       "b",
       "u\xE2\x80\xA9"
       "a",
       "/a%E2%80%A8b t=0s ua=u\\u2029a msg=\n"},
      {"/\xC2\x85\xE2\x80\xA9\n", "\xC2\x85", "/%C2%85%E2%80%A9%0A t=0s ua=\\u0085 msg=\n"},
      {"/\xE2\x80\xA7\xE2\x80", "\xE2\x80\xAA", "/\xE2\x80\xA7\xE2\x80 t=0s ua=\xE2\x80\xAA msg=\n"},
  };
  for (const auto& c : cases) {
    http::Context::Request req;
    req.set(boost::beast::http::field::user_agent, c.user_agent);
    http::LogFormatterParams p;
    p.Request = &req;
    p.ClientIP = "x";
    p.StatusCode = 404;
    p.Method = "GET";
    p.Path = c.path;
    const std::string line = server::FormatAccessLine(p);
    // The first " /" is where the path begins, since the client, colour codes and method before it
    // hold no slash. Latency is left unset, and the expected t=0s relies on its default.
    EXPECT_EQ(line.substr(line.find(" /") + 1), c.want) << c.path;
  }
}

}  // namespace
