// A thousand exchanges of mixed faults, 16 at a time, after a warm-up of the
// same mix: every answer ends with the end marker, every exchange leaves one
// audit line and every fault one "Failed to get response" record, and the
// service's open descriptors and resident memory end where the warm-up left
// them, each measured once the service holds no client connection.
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"

namespace {

using namespace test_support;

struct Kind {
  const char* directives;
  bool fault;  // the model's stream fails: one "Failed to get response"
};

// Quick directives only: every kind ends within milliseconds.
const Kind kKinds[] = {
    {"#mock status=429", true},         {"#mock status=500", true},
    {"#mock status=503", true},         {"#mock chunks=3 cut", true},
    {"#mock chunks=3 malformed", true}, {"#mock chunks=3 errorevent", true},
    {"#mock blockprompt=SAFETY", true}, {"#mock chunks=2 finish=SAFETY", true},
    {"#mock chunks=3", false},          {"#mock bigevent=200000", false},
};

// `n` calls cycling through the kinds; every seventh client leaves in the
// middle of its answer, half of those with a reset.
std::vector<ChatCall> Mix(int n, int first_id, std::mt19937& rng, int& faults) {
  std::vector<ChatCall> calls;
  for (int i = 0; i < n; ++i) {
    const Kind& kind = kKinds[static_cast<size_t>(i) % std::size(kKinds)];
    ChatCall call;
    call.body = ChatBody("soak " + std::to_string(first_id + i) + "\n" + kind.directives);
    if (i % 7 == 3) {
      call.read_only = std::uniform_int_distribution<long>(0, 400)(rng);
      call.reset = (i / 7) % 2 == 0;
    }
    faults += kind.fault ? 1 : 0;
    calls.push_back(std::move(call));
  }
  return calls;
}

void ExpectWholeAnswers(const std::vector<ChatCall>& calls, const std::vector<ChatOutcome>& outcomes) {
  int checked = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].read_only >= 0) continue;
    ++checked;
    EXPECT_EQ(outcomes[i].status, 200) << i << ": " << outcomes[i].error;
    EXPECT_TRUE(outcomes[i].done) << i;
  }
  EXPECT_GT(checked, 0);
}

TEST(FaultsSoak, ThousandMixedFaultsLeaveNoDescriptorOrMemoryBehind) {
  TempDir dir;
  dir.Write("agents/tutor/agent.json", R"({"id":"tutor","name":"Tutor"})");
  dir.Write("agents/tutor/avatar.webp", "RIFF\x04\x00\x00\x00WEBP");
  dir.Write("agents/tutor/system_prompt.txt", "Be brief.");
  dir.Write("agents/tutor/initial_prompt.txt", "Greet me.");
  MockGemini mock({.args = {"--script", "delay=0", "--quiet"}, .record = false});
  ASSERT_TRUE(mock.ok());
  auto env = ServiceEnv(mock.BaseURL());
  env["BRINMOOR_UPSTREAM_STALL_SECONDS"] = "1";
  Service service({"-agents", dir.path() + "/agents", "-msglog", dir.path() + "/logs", "-level", "err"}, env);
  ASSERT_TRUE(service.ok());
  const pid_t pid = service.process().pid();
  const std::string audit_path = dir.path() + "/logs/tutor.ndjson";

  std::mt19937 rng(20261216);
  int faults = 0;
  RunOptions options;
  options.concurrency = 16;

  // The service's usage once every exchange is audited and it has let go of
  // every client connection (those the clients left included).
  auto settle = [&](size_t audit_lines) {
    EXPECT_TRUE(WaitUntil([&] { return FileLines(audit_path).size() >= audit_lines; }, 60s));
    EXPECT_TRUE(WaitUntil([&] { return ClientConnections(pid, service.port()) == 0; }, 60s))
        << ClientConnections(pid, service.port()) << " client connections held";
    return UsageOf(pid);
  };

  const std::vector<ChatCall> warmup = Mix(300, 0, rng, faults);
  ExpectWholeAnswers(warmup, RunChats(service.port(), warmup, options));
  const ProcUsage before = settle(300);

  const std::vector<ChatCall> soak = Mix(1000, 300, rng, faults);
  const auto start = std::chrono::steady_clock::now();
  ExpectWholeAnswers(soak, RunChats(service.port(), soak, options));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const ProcUsage after = settle(1300);

  std::cout << "soak: 1000 exchanges in " << seconds << " s; fds " << before.fds << " -> " << after.fds << ", VmRSS "
            << before.rss_kb << " kB -> " << after.rss_kb << " kB\n";
  RecordProperty("fds_before", before.fds);
  RecordProperty("fds_after", after.fds);
  RecordProperty("rss_kb_before", static_cast<int>(before.rss_kb));
  RecordProperty("rss_kb_after", static_cast<int>(after.rss_kb));

  // Every exchange audited once, every line whole; every fault logged once.
  bool unterminated = false;
  const std::vector<std::string> lines = FileLines(audit_path, &unterminated);
  EXPECT_EQ(lines.size(), 1300u);
  EXPECT_FALSE(unterminated);
  EXPECT_EQ(Count(service.process().Stdout(), "Failed to get response: "), faults);

  // Descriptors: the listener and the connections to the model that each
  // serving thread keeps for reuse, whose number drifts by a few (cut ones
  // are replaced); nothing per exchange may stay, and a leak on any
  // one fault kind would leave some eighty.
  EXPECT_LE(after.fds, before.fds + 8);
  // Memory: freed blocks stay in the allocator's per-thread arenas and are
  // trimmed only now and then, so rounds of this mix move VmRSS by about
  // 0.6 MiB either way once warm; allow 4 MiB, which still catches a leak of
  // 4 KiB per exchange (a lost connection, reply buffer or audit line).
  EXPECT_LE(after.rss_kb, before.rss_kb + 4096);

  const HttpResponse r = PostJSON(service.port(), "/tutor/chat", ChatBody("#mock chunks=2"));
  EXPECT_TRUE(r.body.ends_with("data: [DONE]"));
}

}  // namespace
