// The limits on chats: the token bucket, the open counts, the bounded client
// table and the once-a-minute refusal record, all on a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "exchange/limits.h"
#include "support/log_capture.h"

namespace brinmoor::exchange {
namespace {

using namespace std::chrono_literals;
using Clock = brinmoor::Clock;
// The tests pass times as offsets from this one, so a minute or an hour goes by without any
// waiting.
const Clock::time_point t0 = Clock::time_point() + 1h;

TEST(TokenBucket, HoldsItsCapacityThenRefillsAtCapacityPerMinute) {
  TokenBucket bucket(3, t0);
  EXPECT_TRUE(bucket.Full(t0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(t0)) << i;
  EXPECT_FALSE(bucket.Take(t0));
  EXPECT_FALSE(bucket.Full(t0));
  // Three a minute: one every 20 s.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(bucket.UntilNext(t0)), 20s);
  // At 19 s the bucket has gathered 19/20 of a token, which is not enough. The refused Take must
  // leave that part in place, or the next token would not be there at 20 s.
  EXPECT_FALSE(bucket.Take(t0 + 19s));
  // Rounded up, because a remainder a hair under a second would be cut to 0 s by duration_cast.
  EXPECT_EQ(std::chrono::ceil<std::chrono::seconds>(bucket.UntilNext(t0 + 19s)), 1s);
  EXPECT_TRUE(bucket.Take(t0 + 20s));
  // The one token gathered since t0 went to the line before, so a second Take at the same instant
  // finds nothing.
  EXPECT_FALSE(bucket.Take(t0 + 20s));
  // Never more than its capacity, however long it waits.
  EXPECT_TRUE(bucket.Full(t0 + 1h));
  // An hour at three a minute would come to 180 tokens without the cap. Exactly three can be
  // taken.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(t0 + 1h)) << i;
  EXPECT_FALSE(bucket.Take(t0 + 1h));
  EXPECT_EQ(bucket.UntilNext(t0 + 2h), Clock::duration::zero());
}

// With default settings even 1000 exchanges held open from one address are admitted. No client
// entry is made either, so an unlimited service spends no memory per address.
TEST(ChatLimits, NoLimitAdmitsEverythingAndKeepsNoTable) {
  ChatLimits limits({});
  // A ticket keeps its exchange open while it lives. Without this list each one would close at the
  // end of its loop turn and the open count would never grow.
  std::vector<ChatLimits::Ticket> held;
  for (int i = 0; i < 1000; ++i) {
    ChatLimits::Admission a = limits.Admit("192.0.2.1", t0);
    ASSERT_TRUE(a.admitted);
    held.push_back(std::move(a.ticket));
  }
  EXPECT_EQ(limits.ClientCount(), 0u);
}

// Each case sets one limit, uses it up exactly and expects the very next chat to be refused with
// that limit's own answer.
TEST(ChatLimits, EachLimitAtItsEdge) {
  struct Case {
    const char* name;
    ChatLimitSettings settings;
    int passes;  // admitted from one address while every ticket is held
    int status;
    std::string body;
    // For the rate this is the time to the next token: 4 a minute means one every 60 / 4 = 15 s.
    // Both limits on open exchanges answer 5.
    int retry_after;
    const char* metric;
  };
  const Case cases[] = {
      {"process", {.max_exchanges = 3}, 3, 503, R"({"error":"service busy"})", 5, "busy"},
      {"per client", {.client_exchanges = 2}, 2, 429, R"({"error":"too many requests"})", 5, "client_exchanges"},
      {"rate", {.client_rate = 4}, 4, 429, R"({"error":"too many requests"})", 15, "client_rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for every case, so the refusal counter looked up at the end can only stand at 1. It is
    // declared before the limits that hold its address, and so outlives them.
    metrics::Metrics counts;
    ChatLimits limits(c.settings, &counts);
    std::vector<ChatLimits::Ticket> held;
    for (int i = 0; i < c.passes; ++i) {
      ChatLimits::Admission a = limits.Admit("192.0.2.1", t0);
      ASSERT_TRUE(a.admitted) << i;
      held.push_back(std::move(a.ticket));
    }
    ChatLimits::Admission refused = limits.Admit("192.0.2.1", t0);
    EXPECT_FALSE(refused.admitted);
    EXPECT_EQ(refused.refused.status, c.status);
    EXPECT_EQ(refused.refused.body, c.body);
    EXPECT_EQ(refused.refused.retry_after_seconds, c.retry_after);
    EXPECT_NE(counts.Expose().find(std::string("brinmoor_chat_refusals_total{limit=\"") + c.metric + "\"} 1"),
              std::string::npos);
  }
}

// The process has room for two and each client for one. The first address fills its own place, the
// second fills the process, and the third is turned away with 503 although it has nothing open.
// Once the first ticket goes, both counts drop and its address fits again.
TEST(ChatLimits, ClosingAnExchangeGivesItsPlaceBack) {
  ChatLimits limits({.max_exchanges = 2, .client_exchanges = 1});
  ChatLimits::Admission a = limits.Admit("192.0.2.1", t0);
  ASSERT_TRUE(a.admitted);
  EXPECT_FALSE(limits.Admit("192.0.2.1", t0).admitted);  // per client
  ChatLimits::Admission b = limits.Admit("192.0.2.2", t0);
  ASSERT_TRUE(b.admitted);
  EXPECT_EQ(limits.Admit("192.0.2.3", t0).refused.status, 503);  // process
  { ChatLimits::Ticket done = std::move(a.ticket); }
  EXPECT_TRUE(limits.Admit("192.0.2.1", t0).admitted);
}

// The bucket holds two tokens. The first chat takes one, the refusal for the open exchange takes
// none, and the chat after closing takes the second. If a refusal cost a token, that later chat
// would fail.
TEST(ChatLimits, ARefusedChatTakesNoTokenAndAddressesAreApart) {
  ChatLimits limits({.client_exchanges = 1, .client_rate = 2});
  ChatLimits::Admission first = limits.Admit("192.0.2.1", t0);
  ASSERT_TRUE(first.admitted);
  EXPECT_EQ(limits.Admit("192.0.2.1", t0).refused.status, 429);  // open: refused before the bucket
  first.ticket = {};
  EXPECT_TRUE(limits.Admit("192.0.2.1", t0).admitted);  // its second token is still there
  // The admission just above was a temporary, so its exchange has closed already. This 429
  // therefore comes from the empty bucket, not from the open count.
  EXPECT_EQ(limits.Admit("192.0.2.1", t0).refused.status, 429);
  EXPECT_TRUE(limits.Admit("2001:db8::1", t0).admitted);
  // Two a minute is one token every 30 s.
  EXPECT_TRUE(limits.Admit("192.0.2.1", t0 + 30s).admitted);
}

TEST(ClientKey, OneSpellingPerClientAndIPv6ByItsSlash64) {
  // In ::FFFF:c000:201 the last two groups are the bytes c0 00 02 01, that is 192.0.2.1. In
  // 2001:db8::1:0:0:5 the :: stands for two zero groups, so the 1 is the fifth group, outside the
  // /64. Text that is no address comes back unchanged.
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:201", "192.0.2.1"},
      {"0:0:0:0:0:ffff:192.0.2.1", "192.0.2.1"},
      {"192.0.2.2", "192.0.2.2"},
      {"2001:db8:0:1::5", "2001:db8:0:1::/64"},
      {"2001:DB8:0:1::5", "2001:db8:0:1::/64"},
      {"2001:0db8:0000:0001:0000:0000:0000:0005", "2001:db8:0:1::/64"},
      {"2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1::/64"},
      {"2001:db8:0:2::5", "2001:db8:0:2::/64"},
      {"2001:db8::1:0:0:5", "2001:db8::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.address), c.key) << c.address;
}

TEST(ChatLimits, CountsAClientOnceHoweverItsAddressIsWritten) {
  const struct {
    const char* name;
    std::vector<std::string> one_client;  // the first is admitted, the others share its bucket
    std::string another;                  // a client apart
  } cases[] = {
      {"six spellings of one IPv6 address",
       {"2001:db8:0:1::5", "2001:DB8:0:1::5", "2001:0db8:0:1::5", "2001:db8:0:1:0:0:0:5",
        "2001:db8:0000:0001:0000:0000:0000:0005", "2001:db8:0:1:0::5"},
       "2001:db8:0:2::5"},
      {"twenty addresses of one /64", {}, "2001:db8:0:4::1"},
      {"IPv4 and IPv4-mapped IPv6", {"192.0.2.1", "::ffff:192.0.2.1", "::ffff:c000:201"}, "192.0.2.2"},
  };
  // A copy, since the table is const and the /64 case gets its addresses filled in below.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.one_client.empty()) {
      // All twenty share the groups 2001:db8:0:3 and differ in the fifth and the last, so only the
      // /64 makes them one client.
      for (int i = 1; i <= 20; ++i)
        c.one_client.push_back("2001:db8:0:3:" + std::to_string(i) + "::" + std::to_string(i));
    }
    ChatLimits limits({.client_rate = 1});
    EXPECT_TRUE(limits.Admit(c.one_client.front(), t0).admitted);
    // The first address is tried again too: its single token is gone, and at the same instant
    // nothing has refilled.
    for (const std::string& address : c.one_client) {
      EXPECT_EQ(limits.Admit(address, t0).refused.status, 429) << address;
    }
    EXPECT_EQ(limits.ClientCount(), 1u);
    EXPECT_TRUE(limits.Admit(c.another, t0).admitted);
    EXPECT_EQ(limits.ClientCount(), 2u);
  }
}

TEST(ChatLimits, TheClientTableStaysBounded) {
  ChatLimits limits({.client_exchanges = 1, .client_rate = 1, .max_clients = 3});
  // Addresses without an open exchange make way for new ones.
  for (int i = 0; i < 100; ++i) {
    // The ticket dies with the statement, so no exchange stays open. A new address comes every
    // second while a token takes a minute, so entries must make way even though their buckets have
    // not refilled.
    EXPECT_TRUE(limits.Admit("192.0.2." + std::to_string(i), t0 + std::chrono::seconds(i)).admitted) << i;
    EXPECT_LE(limits.ClientCount(), 3u);
  }
  // Three addresses hold exchanges: a fourth address cannot be counted, so
  // it is refused as for a busy process, and the table does not grow.
  std::vector<ChatLimits::Ticket> held;
  for (const char* address : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) {
    ChatLimits::Admission a = limits.Admit(address, t0 + 1h);
    ASSERT_TRUE(a.admitted) << address;
    held.push_back(std::move(a.ticket));
  }
  ChatLimits::Admission refused = limits.Admit("198.51.100.4", t0 + 1h);
  EXPECT_EQ(refused.refused.status, 503);
  EXPECT_EQ(limits.ClientCount(), 3u);
  held.pop_back();
  EXPECT_TRUE(limits.Admit("198.51.100.4", t0 + 1h).admitted);
  EXPECT_EQ(limits.ClientCount(), 3u);
}

TEST(ChatLimits, RefusalsAreLoggedOnceAMinutePerAddress) {
  test_support::LogCapture capture;
  ChatLimits limits({.client_exchanges = 1, .max_clients = 2});
  // Reads the captured lines anew at each call, so the test can follow the running total.
  auto refusals = [&capture] {
    const auto records = capture.Lines();
    return std::count_if(records.begin(), records.end(),
                         [](const std::string& r) { return r.starts_with("WRN - [server/chat] Refused chats from"); });
  };
  std::vector<ChatLimits::Ticket> held;
  for (const char* address : {"192.0.2.1", "192.0.2.2"}) {
    ChatLimits::Admission a = limits.Admit(address, t0);
    ASSERT_TRUE(a.admitted);
    held.push_back(std::move(a.ticket));
  }
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(limits.Admit("192.0.2.1", t0 + std::chrono::milliseconds(i)).admitted);
  EXPECT_EQ(refusals(), 1);
  EXPECT_FALSE(limits.Admit("192.0.2.2", t0 + 1s).admitted);
  EXPECT_EQ(refusals(), 2);
  // The log's table holds two addresses, both logged this minute: the
  // addresses past it share one record a minute.
  EXPECT_EQ(limits.Admit("192.0.2.3", t0 + 2s).refused.status, 503);  // the client table is full of open exchanges
  EXPECT_EQ(refusals(), 3);
  EXPECT_FALSE(limits.Admit("192.0.2.4", t0 + 2s).admitted);
  EXPECT_EQ(refusals(), 3);
  EXPECT_FALSE(limits.Admit("192.0.2.1", t0 + 59s).admitted);
  EXPECT_EQ(refusals(), 3);
  // A minute on, the address may be logged again.
  EXPECT_FALSE(limits.Admit("192.0.2.1", t0 + 61s).admitted);
  EXPECT_EQ(refusals(), 4);
  const auto records = capture.Lines();
  // Compares the whole line, so the address, the name of the limit and the wording are all fixed
  // here.
  EXPECT_NE(std::find(records.begin(), records.end(),
                      "WRN - [server/chat] Refused chats from 192.0.2.1: client_exchanges limit reached (logged once "
                      "a minute per address)"),
            records.end());
}

// A reservation holds its bytes until it goes, once, however it is moved.
TEST(ChatMemory, HoldsBytesUpToTheBoundUntilReleased) {
  ChatMemory memory(100);
  ChatMemory::Reservation a = memory.Reserve(60);
  ASSERT_TRUE(a);
  EXPECT_EQ(memory.Held(), 60u);
  // 60 + 41 = 101, one byte past the bound.
  EXPECT_FALSE(memory.Reserve(41));
  EXPECT_EQ(memory.Held(), 60u);                   // a refusal holds nothing
  ChatMemory::Reservation b = memory.Reserve(40);  // exactly at the bound
  ASSERT_TRUE(b);
  // Nothing more fits, yet a reservation of no bytes still succeeds.
  EXPECT_TRUE(memory.Reserve(0));
  EXPECT_FALSE(memory.Reserve(1));
  // The move hands the 60 bytes over without counting them twice or letting them go, so the total
  // stays at 60 + 40 = 100.
  ChatMemory::Reservation moved = std::move(a);
  EXPECT_FALSE(a);  // NOLINT: moved from on purpose
  EXPECT_EQ(memory.Held(), 100u);
  moved = std::move(b);  // releases the 60 it held, takes the 40
  EXPECT_EQ(memory.Held(), 40u);
  moved = {};
  EXPECT_EQ(memory.Held(), 0u);
  EXPECT_FALSE(memory.Reserve(101));
  EXPECT_FALSE(memory.Reserve(std::numeric_limits<std::size_t>::max()));
  // The whole bound is free again, so the refused reservations left nothing behind.
  EXPECT_TRUE(memory.Reserve(100));
}

// Serving threads reserve at once: together they never pass the bound.
TEST(ChatMemory, ThreadsTogetherNeverPassTheBound) {
  // Three reservations of 30 fit and a fourth would make 120. With four threads the bound is
  // passed as soon as checking the room and taking it are not one step.
  constexpr std::size_t kBound = 100;
  ChatMemory memory(kBound);
  std::atomic<std::size_t> most{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ChatMemory::Reservation r = memory.Reserve(30);
        if (!r) continue;
        ++admitted;
        // Read while r still holds its 30 bytes, so the figure includes this thread's share.
        const std::size_t held = memory.Held();
        std::size_t seen = most.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into seen,
        // so the loop ends once this figure is stored or another thread has stored one at least as
        // large.
        while (held > seen && !most.compare_exchange_weak(seen, held)) {}
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Without a single admission the bound check below would pass and prove nothing.
  EXPECT_GT(admitted.load(), 0);
  EXPECT_LE(most.load(), kBound);
  EXPECT_EQ(memory.Held(), 0u);
}

// A body that would pass the bound is refused as a busy process is; once
// the bodies held go, it is admitted.
TEST(ChatLimits, ABodyPastTheMemoryBoundIsRefusedAsBusy) {
  test_support::LogCapture capture;
  metrics::Metrics counts;
  ChatLimits limits({.max_chat_memory = 1000}, &counts);
  ChatLimits::Admission held = limits.AdmitBody("192.0.2.1", 600, t0);
  ASSERT_TRUE(held.admitted);
  EXPECT_TRUE(limits.AdmitBody("192.0.2.2", 400, t0).admitted);  // at the bound, released at once
  // 600 are still held, so 401 more would make 1001.
  ChatLimits::Admission refused = limits.AdmitBody("192.0.2.2", 401, t0);
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.refused.status, 503);
  EXPECT_EQ(refused.refused.body, R"({"error":"service busy"})");
  EXPECT_EQ(refused.refused.retry_after_seconds, 5);
  EXPECT_NE(counts.Expose().find("brinmoor_chat_refusals_total{limit=\"busy\"} 1"), std::string::npos);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"WRN - [server/chat] Refused chats from 192.0.2.2: busy limit "
                                                       "reached (logged once a minute per address)"}));
  // Emptying the reservation alone gives the bytes back; the admission itself lives on.
  held.memory = {};
  EXPECT_TRUE(limits.AdmitBody("192.0.2.2", 1000, t0).admitted);
  // Without a bound every body passes.
  ChatLimits unbounded({});
  // Only the size is passed, so 2^40 bytes are asked for without allocating them.
  ChatLimits::Admission big = unbounded.AdmitBody("192.0.2.1", std::size_t{1} << 40, t0);
  EXPECT_TRUE(big.admitted);
  EXPECT_TRUE(unbounded.AdmitBody("192.0.2.1", std::size_t{1} << 40, t0).admitted);
}

// Both refused addresses lie in the /64 of the admitted one. They share its bucket and its record,
// so the second refusal, one second later and from another address, writes no line of its own.
TEST(ChatLimits, ARefusalRecordNamesTheClientByItsKey) {
  test_support::LogCapture capture;
  ChatLimits limits({.client_rate = 1});
  ASSERT_TRUE(limits.Admit("2001:db8:0:1::5", t0).admitted);
  EXPECT_FALSE(limits.Admit("2001:db8:0:1::6", t0).admitted);
  EXPECT_FALSE(limits.Admit("2001:DB8:0:1::5", t0 + 1s).admitted);
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"WRN - [server/chat] Refused chats from 2001:db8:0:1::/64: "
                                                      "client_rate limit reached (logged once a minute per address)"});
}

}  // namespace
}  // namespace brinmoor::exchange
