// The HTTP layer of the real binary: one access record per request on
// standard output, the client address behind trusted proxies, the limits.
#include <gtest/gtest.h>

#include <regex>

#include "support/http_client.h"
#include "support/process.h"
#include "support/service_fixture.h"
#include "support/wait.h"

namespace {

using namespace test_support;

// The raw string keeps its backslashes, so the regex engine decodes \x1b itself. The pattern
// covers a record from its timestamp up to the client address; each expected line adds the
// address, coloured status, method and target.
const std::string kRecord =
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \x1b\[01;32mINF\x1b\[0m - \[\x1b\[01;32mhttp\x1b\[0m\] )";
// The units are alternatives, not a character class, because µ takes two bytes in UTF-8 and a
// class in a char regex matches a single byte.
const std::string kLatency = R"(t=\d+(\.\d+)?(ns|µs|ms|s) )";

// The access records in `out`, in order.
std::vector<std::string> AccessRecords(const std::string& out) {
  // Finds each tag and widens the match to its whole line, so log lines from other sources are
  // left out. Here \x1b is the real escape byte, as the search is for plain text.
  std::vector<std::string> records;
  const std::string tag = "[\x1b[01;32mhttp\x1b[0m] ";
  for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
    // A tag on the first line has no newline before it, hence the 0. On a last line without a
    // newline, substr cuts the oversized length at the end of the text.
    const size_t line_start = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
    records.push_back(out.substr(line_start, out.find('\n', at) - line_start));
  }
  return records;
}

// At least n records are enough, so a caller that needs an exact count must check it afterwards.
bool WaitForRecords(Service& s, size_t n) {
  return WaitUntil([&] { return AccessRecords(s.process().Stdout()).size() >= n; }, 10s);
}

// The service without a model: no request here reaches one.
class HttpAccess : public ServiceFixture {
 protected:
  // The agent is written first because the service loads its agents as it starts.
  void Start(std::map<std::string, std::optional<std::string>> extra_env = {}) {
    WriteAgent("tutor", "Tutor");
    ServiceFixture::Start({.model = false, .env = extra_env});
  }
};

TEST_F(HttpAccess, EveryRoutedRequestLeavesOneRecord) {
  Start();
  HttpRequest page;
  page.target = "/tutor?x=1";
  page.headers = {{"User-Agent", "probe/1.0"}};
  EXPECT_EQ(Fetch(port(), page).status, 200);
  EXPECT_EQ(Get(port(), "/tutor/").status, 301);  // a redirect runs no middleware: no record
  // The record shows the path decoded (/a b/c/d) but the query as it was sent (q=%20).
  EXPECT_EQ(Get(port(), "/a%20b/c/d?q=%20").status, 404);
  EXPECT_EQ(Get(port(), "/assets/logo.png").status, 200);
  ASSERT_TRUE(WaitForRecords(*service_, 3)) << service_->process().Stdout();
  // Time for a record that should not exist to show itself: a slow machine
  // can hide a fault here, never invent one.
  std::this_thread::sleep_for(50ms);
  const auto records = AccessRecords(service_->process().Stdout());
  // Fatal on a mismatch, since the loop below indexes three records.
  ASSERT_EQ(records.size(), 3u) << service_->process().Stdout();
  const std::string expected[] = {
      kRecord + R"(127\.0\.0\.1       \x1b\[01;32m200\x1b\[0m GET    /tutor\?x=1 )" + kLatency +
          R"(ua=probe/1\.0 msg=)",
      kRecord + R"(127\.0\.0\.1       \x1b\[01;31m404\x1b\[0m GET    /a b/c/d\?q=%20 )" + kLatency + R"(ua=\S* msg=)",
      kRecord + R"(127\.0\.0\.1       \x1b\[01;32m200\x1b\[0m GET    /assets/logo\.png )" + kLatency + R"(ua=\S* msg=)",
  };
  // regex_match must consume the whole record, so a non-empty msg= fails too.
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::regex_match(records[i], std::regex(expected[i]))) << records[i];
}

TEST_F(HttpAccess, ForwardedAddressOnlyFromTrustedProxies) {
  Start({{"TRUSTED_PROXIES", "10.0.0.0/8, 127.0.0.1"}});
  HttpRequest req;
  req.target = "/tutor";
  req.headers = {{"X-Forwarded-For", "198.51.100.1, 203.0.113.7, 10.1.1.1"}};
  EXPECT_EQ(Fetch(port(), req).status, 200);
  // "unknown" is no address, so X-Real-IP supplies the client.
  req.headers = {{"X-Forwarded-For", "unknown"}, {"X-Real-IP", "2001:db8::7"}};
  EXPECT_EQ(Fetch(port(), req).status, 200);
  ASSERT_TRUE(WaitForRecords(*service_, 2));
  const auto records = AccessRecords(service_->process().Stdout());
  // The address is padded to 15 columns plus a space: 11 characters, then 5 blanks.
  EXPECT_NE(records[0].find("] 203.0.113.7     \x1b[01;32m200"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("] 2001:db8::7     \x1b[01;32m200"), std::string::npos) << records[1];
}

TEST_F(HttpAccess, UntrustedPeerKeepsItsOwnAddress) {
  Start();
  HttpRequest req;
  req.target = "/tutor";
  req.headers = {{"X-Forwarded-For", "203.0.113.7"}};
  EXPECT_EQ(Fetch(port(), req).status, 200);
  ASSERT_TRUE(WaitForRecords(*service_, 1));
  EXPECT_NE(AccessRecords(service_->process().Stdout())[0].find("] 127.0.0.1       "), std::string::npos);
}

TEST_F(HttpAccess, BadTrustedProxyListEndsTheProcess) {
  TempDir agents;
  Process::Options o;
  o.args = {BRINMOOR_BIN, "-agents", agents.path(), "-listen", "127.0.0.1:0"};
  o.env = ServiceEnv();
  // An IPv4 prefix has at most 32 bits, so /99 cannot be parsed.
  o.env["TRUSTED_PROXIES"] = "10.0.0.0/99";
  Process p(o);
  EXPECT_EQ(p.Wait(), 1);
}

TEST_F(HttpAccess, OverLimitRequestsGetTheirAnswers) {
  Start();
  // The declared length is one byte over 16 MiB (16 * 1024 * 1024 + 1) while only two bytes are
  // sent, so the refusal rests on the header alone.
  const std::string too_large = RawExchange(port(),
                                            "POST /tutor/chat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                            "Content-Length: 16777217\r\n\r\n[]");
  HttpResponse r = ParseResponse(too_large);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"error":"request too large"})");

  r = ParseResponse(
      RawExchange(port(), "GET /tutor HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(1 << 20, 'a') + "\r\n\r\n"));
  EXPECT_EQ(r.status, 431);

  // Keep-alive with pipelining: three answers on one connection, in order.
  const std::string raw = RawExchange(port(),
                                      "GET /assets/ HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "GET /nobody HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "GET /tutor/x/y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Each search starts from the previous hit, which proves the order; the + 1 keeps the third from
  // matching the second answer again.
  const size_t first = raw.find("HTTP/1.1 200 OK"), second = raw.find("HTTP/1.1 404", first),
               third = raw.find("HTTP/1.1 404", second + 1);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(third, std::string::npos);
  EXPECT_NE(raw.find("404 page not found"), std::string::npos);
}

}  // namespace
