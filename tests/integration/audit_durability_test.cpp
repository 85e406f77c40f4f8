// The audit files under load and on a full disk: parallel exchanges append
// whole lines that never interleave, and a write that fails is logged while
// the service goes on.
//
// The load test runs in every test run at a size that fits CI: 10,000
// exchanges, 500 at a time, as many writers at once as the full proof
// (ctest's "audit.durability", label "slow", tests/deploy/CMakeLists.txt:
// 100,000 exchanges), in a few seconds.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/process.h"

namespace {

using namespace test_support;

void WriteAgent(const TempDir& dir, const std::string& id) {
  dir.Write("agents/" + id + "/agent.json", R"({"id":")" + id + R"(","name":"Agent )" + id + R"("})");
  dir.Write("agents/" + id + "/avatar.webp", "RIFF\x04\x00\x00\x00WEBP");
  dir.Write("agents/" + id + "/system_prompt.txt", "Be brief.");
  dir.Write("agents/" + id + "/initial_prompt.txt", "Greet me.");
}

// A whole number from the environment, or `fallback` when unset.
int SizeFromEnv(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::atoi(text);
}

TEST(AuditDurability, ParallelExchangesLoseNoLine) {
  const int exchanges = SizeFromEnv("BRINMOOR_DURABILITY_EXCHANGES", 10000);
  const int parallel = SizeFromEnv("BRINMOOR_DURABILITY_PARALLEL", 500);
  ASSERT_GT(parallel, 1);
  ASSERT_EQ(exchanges % 10, 0);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  constexpr int kAgents = 10;
  TempDir dir;
  std::vector<std::string> agents;
  for (int a = 0; a < kAgents; ++a) {
    agents.push_back("agent-" + std::to_string(a));
    WriteAgent(dir, agents.back());
  }
  QuietMock mock({"--script", "text=ok delay=0"});
  ASSERT_TRUE(mock.ok());
  const std::string logs = dir.path() + "/logs";
  Service service({"-agents", dir.path() + "/agents", "-msglog", logs, "-level", "err"}, ServiceEnv(mock.BaseURL()));
  ASSERT_TRUE(service.ok());

  // Exchange i goes to agent i % 10 and carries its number; the user agent
  // pads the line to a few hundred bytes, well past what one write of a
  // smaller size could keep whole by luck.
  std::vector<ChatCall> calls(static_cast<size_t>(exchanges));
  for (int i = 0; i < exchanges; ++i) {
    calls[static_cast<size_t>(i)].target = "/" + agents[static_cast<size_t>(i % kAgents)] + "/chat";
    calls[static_cast<size_t>(i)].body = ChatBody("exchange " + std::to_string(i));
    calls[static_cast<size_t>(i)].user_agent = "durability/" + std::string(200, 'u');
  }
  RunOptions options;
  options.concurrency = parallel;
  options.timeout = 900s;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<ChatOutcome> outcomes = RunChats(service.port(), calls, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int whole = 0;
  for (const ChatOutcome& o : outcomes) whole += o.status == 200 && o.done ? 1 : 0;
  EXPECT_EQ(whole, exchanges);

  size_t lines_total = 0;
  for (int a = 0; a < kAgents; ++a) {
    SCOPED_TRACE(agents[static_cast<size_t>(a)]);
    bool unterminated = false;
    const std::vector<std::string> lines =
        FileLines(logs + "/" + agents[static_cast<size_t>(a)] + ".ndjson", &unterminated);
    lines_total += lines.size();
    EXPECT_FALSE(unterminated);
    EXPECT_EQ(lines.size(), static_cast<size_t>(exchanges / kAgents));
    std::set<int> seen;
    int bad = 0;
    for (const std::string& line : lines) {
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(line, ec);
      const boost::json::object* o = ec ? nullptr : v.if_object();
      const boost::json::value* user = o ? o->if_contains("userMsg") : nullptr;
      if (!user || !user->is_string() || o->size() != 7 || !user->as_string().starts_with("exchange ")) {
        if (++bad <= 3) ADD_FAILURE() << "not a whole record: " << line.substr(0, 300);
        continue;
      }
      const int id = std::atoi(user->as_string().c_str() + 9);
      if (id % kAgents != a || !seen.insert(id).second) {
        if (++bad <= 3) ADD_FAILURE() << "misplaced or repeated record: " << line.substr(0, 300);
      }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(exchanges / kAgents));
  }
  std::cout << "durability: " << exchanges << " exchanges, " << parallel << " in parallel over " << kAgents
            << " agents in " << seconds << " s (" << exchanges / seconds << " per second); " << lines_total
            << " audit lines\n";
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("lines", static_cast<int>(lines_total));
}

// Mounts a 64 KiB tmpfs on a folder for the life of the object.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& path) : path_(path) {
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    if (error_.empty()) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  const std::string& error() const { return error_; }  // empty once mounted

 private:
  std::string path_;
  std::string error_;
};

TEST(AuditFullDisk, FailedWritesAreLoggedAndTheServiceGoesOn) {
  TempDir dir;
  WriteAgent(dir, "tutor");
  const std::string audit = dir.Mkdir("audit");
  SmallTmpfs fs(audit);
  if (!fs.error().empty()) {
    GTEST_SKIP() << "cannot mount a tmpfs on " << audit << " (" << fs.error()
                 << "); this test needs root or CAP_SYS_ADMIN";
  }
  // Fill the file system to its last byte.
  {
    std::ofstream filler(audit + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {}
  }
  QuietMock mock({"--script", "text=ok delay=0"});
  ASSERT_TRUE(mock.ok());
  Service service({"-agents", dir.path() + "/agents", "-msglog", audit}, ServiceEnv(mock.BaseURL()));
  ASSERT_TRUE(service.ok());

  for (int i = 0; i < 3; ++i) {
    const HttpResponse r = PostJSON(service.port(), "/tutor/chat", ChatBody("on a full disk " + std::to_string(i)));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with("data: [DONE]"));
  }
  const std::string log = service.process().Stdout();
  EXPECT_EQ(Count(log, "Failed to write log entry: write " + audit + "/tutor.ndjson: no space left on device"), 3)
      << log;
  EXPECT_EQ(Count(log, "Failed to open log file"), 0);
  EXPECT_EQ(ReadFile(audit + "/tutor.ndjson"), "");

  // Room again: the next exchange's line is written whole.
  ASSERT_EQ(std::remove((audit + "/filler").c_str()), 0);
  EXPECT_TRUE(PostJSON(service.port(), "/tutor/chat", ChatBody("room again")).body.ends_with("data: [DONE]"));
  const std::vector<std::string> lines = FileLines(audit + "/tutor.ndjson");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(boost::json::parse(lines[0]).at("userMsg").as_string(), "room again");
}

}  // namespace
