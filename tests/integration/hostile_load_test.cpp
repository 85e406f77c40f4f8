// Crowds of hostile clients: ten thousand idle connections and a thousand
// that send their request one byte a second, while ordinary requests keep
// their pace; and a thousand exchanges whose clients leave at random points,
// every one of which still leaves its audit line whole.
//
// The crowd test is heavy, so it is disabled here and run alone by ctest
// (tests/deploy/CMakeLists.txt: label "slow", RUN_SERIAL). Its checks hold at
// any speed; the latencies it prints are for reading, and bench/ measures
// them on a quiet machine.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/json.hpp>
#include <iostream>
#include <random>
#include <set>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"

namespace {

using namespace test_support;

// The soft open-files limit raised to the hard one, for this process and the
// children it starts.
void RaiseOpenFiles() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void WriteTutor(const TempDir& dir) {
  dir.Write("agents/tutor/agent.json", R"({"id":"tutor","name":"Tutor"})");
  dir.Write("agents/tutor/avatar.webp", "RIFF\x04\x00\x00\x00WEBP");
  dir.Write("agents/tutor/system_prompt.txt", "Be brief.");
  dir.Write("agents/tutor/initial_prompt.txt", "Greet me.");
}

TEST(HostileCrowd, DISABLED_IdleAndDrippingCrowdsLeaveOrdinaryRequestsServed) {
  RaiseOpenFiles();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, 12000u) << "the open-files limit is too low for this test";

  TempDir dir;
  WriteTutor(dir);
  MockGemini mock({.args = {"--script", "text=ok delay=0", "--quiet"}, .record = false});
  ASSERT_TRUE(mock.ok());
  Service service({"-agents", dir.path() + "/agents", "-msglog", dir.path() + "/logs", "-level", "err"},
                  ServiceEnv(mock.BaseURL()));
  ASSERT_TRUE(service.ok());
  const pid_t pid = service.process().pid();
  // Each serving thread keeps its own model client, opened at its first
  // exchange: a few exchanges first, so that the count below is of a service
  // at work rather than one fresh from start.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(PostJSON(service.port(), "/tutor/chat", ChatBody("warm-up")).status, 200);
  }
  const int fds_at_start = UsageOf(pid).fds;

  constexpr int kIdle = 10000, kDrippers = 1000, kOrdinary = 200;
  auto crowd = std::make_unique<Crowd>(service.port());
  ASSERT_EQ(crowd->OpenIdle(kIdle), kIdle);
  const std::string slow_request =
      "POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
  ASSERT_EQ(crowd->StartDrippers(kDrippers, slow_request, 1000ms), kDrippers);
  ASSERT_TRUE(WaitUntil([&] { return UsageOf(pid).fds >= kIdle + kDrippers; }, 30s))
      << "the service holds " << UsageOf(pid).fds << " descriptors";
  // The drippers are under way.
  ASSERT_TRUE(WaitUntil([&] { return crowd->BytesDripped() >= 2L * kDrippers; }, 60s)) << crowd->BytesDripped();
  const long dripped_before = crowd->BytesDripped();

  // Ordinary requests, one every 50 ms, each on a fresh connection: pages,
  // images and chat exchanges in turn.
  std::vector<double> millis;
  int failed = 0;
  for (int i = 0; i < kOrdinary; ++i) {
    const auto start = std::chrono::steady_clock::now();
    HttpResponse r;
    switch (i % 3) {
      case 0: r = Get(service.port(), "/tutor"); break;
      case 1: r = Get(service.port(), "/assets/logo.png"); break;
      default: r = PostJSON(service.port(), "/tutor/chat", ChatBody("ordinary " + std::to_string(i))); break;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (r.status != 200 || (i % 3 == 2 && !r.body.ends_with("data: [DONE]"))) ++failed;
    std::this_thread::sleep_for(50ms);
  }
  std::sort(millis.begin(), millis.end());
  const double p50 = millis[millis.size() / 2];
  const double p99 = millis[millis.size() * 99 / 100 - 1];
  std::cout << "crowd: " << kIdle << " idle + " << kDrippers << " dripping connections; " << kOrdinary
            << " ordinary requests: p50 " << p50 << " ms, p99 " << p99 << " ms, max " << millis.back() << " ms\n";
  RecordProperty("p50_ms", std::to_string(p50));
  RecordProperty("p99_ms", std::to_string(p99));
  RecordProperty("max_ms", std::to_string(millis.back()));

  EXPECT_EQ(failed, 0);
  // The crowd was there all along: none closed by the server before the
  // head's deadline, and every dripper kept dripping meanwhile.
  EXPECT_EQ(crowd->ClosedByServer(), 0);
  EXPECT_EQ(crowd->Open(), kIdle + kDrippers);
  EXPECT_GE(crowd->BytesDripped() - dripped_before, kDrippers);

  // Once the crowd leaves, so do its descriptors.
  crowd.reset();
  EXPECT_TRUE(WaitUntil([&] { return UsageOf(pid).fds <= fds_at_start + 8; }, 20s))
      << "the service still holds " << UsageOf(pid).fds << " descriptors, " << fds_at_start << " at start";
  EXPECT_EQ(Get(service.port(), "/tutor").status, 200);
}

TEST(HostileDisconnects, ClientsLeavingAtRandomPointsLoseNoAuditLine) {
  RaiseOpenFiles();
  TempDir dir;
  WriteTutor(dir);
  MockGemini mock({.args = {"--script", "chunks=8 delay=20", "--quiet"}, .record = false});
  ASSERT_TRUE(mock.ok());
  Service service({"-agents", dir.path() + "/agents", "-msglog", dir.path() + "/logs", "-level", "wrn"},
                  ServiceEnv(mock.BaseURL()));
  ASSERT_TRUE(service.ok());

  // A thousand whole requests whose clients leave after a random part of the
  // answer (none of it, the head, some events, all of it), by FIN or by
  // reset; and a hundred clients that leave before their request is whole.
  constexpr int kLeavers = 1000, kUnfinished = 100;
  std::mt19937 rng(8);
  std::vector<ChatCall> calls;
  for (int i = 0; i < kLeavers + kUnfinished; ++i) {
    ChatCall call;
    call.body = ChatBody("leaver " + std::to_string(i));
    call.reset = rng() % 2 == 0;
    if (i < kLeavers) {
      call.read_only = std::uniform_int_distribution<long>(0, 700)(rng);
    } else {
      // The head alone is over 100 bytes, so the body's last byte never goes.
      call.send_only = std::uniform_int_distribution<long>(1, 100 + static_cast<long>(call.body.size()))(rng);
    }
    calls.push_back(std::move(call));
  }
  std::shuffle(calls.begin(), calls.end(), rng);
  RunOptions options;
  options.concurrency = static_cast<int>(calls.size());
  RunChats(service.port(), calls, options);

  const std::string audit_path = dir.path() + "/logs/tutor.ndjson";
  EXPECT_TRUE(WaitUntil([&] { return FileLines(audit_path).size() >= kLeavers; }, 60s));
  bool unterminated = false;
  const std::vector<std::string> lines = FileLines(audit_path, &unterminated);
  EXPECT_FALSE(unterminated);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kLeavers));
  std::set<int> seen;
  for (const std::string& line : lines) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    const std::string user(v.at("userMsg").as_string());
    ASSERT_EQ(user.rfind("leaver ", 0), 0u) << line;
    const int id = std::stoi(user.substr(7));
    EXPECT_LT(id, kLeavers) << "an unfinished request was served: " << line;
    EXPECT_TRUE(seen.insert(id).second) << "audited twice: " << line;
    // The model's reply is read to its end whatever the client did.
    EXPECT_EQ(v.at("modelMsg").as_string(), "c1p1 c2p1 c3p1 c4p1 c5p1 c6p1 c7p1 c8p1 ") << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLeavers));
  // The clients did leave in the middle of answers: WRN records, never an ERR.
  EXPECT_GT(Count(service.process().Stdout(), "The browser has gone ("), 0);
  EXPECT_EQ(Count(service.process().Stdout(), "ERR\x1b[0m"), 0);
  EXPECT_TRUE(service.process().Running());
  EXPECT_TRUE(PostJSON(service.port(), "/tutor/chat", ChatBody("#mock chunks=1")).body.ends_with("data: [DONE]"));
  // Later still, no unfinished request has been served: one more line only.
  EXPECT_EQ(FileLines(audit_path).size(), static_cast<size_t>(kLeavers) + 1);
}

}  // namespace
