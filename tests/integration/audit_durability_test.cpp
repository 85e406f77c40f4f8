// The audit files under load, on a full disk and with no descriptor left:
// parallel exchanges append whole lines that never interleave, a write that
// fails is logged and leaves no part of its line while the service goes on,
// and a file opened by an earlier exchange takes its lines when the process
// can open nothing more.
//
// The load test runs in every test run at a size that fits CI: 10,000
// exchanges, 500 at a time, as many writers at once as the full proof
// (ctest's "audit.durability", label "slow", tests/deploy/CMakeLists.txt:
// 100,000 exchanges), in a few seconds.
#include <dirent.h>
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
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/require_tool.h"
#include "support/service_fixture.h"

namespace {

using namespace test_support;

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
    WriteWholeAgent(dir, agents.back());
  }
  MockGemini mock({.args = {"--script", "text=ok delay=0", "--quiet"}, .record = false});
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

// Mounts a small tmpfs (64 KiB unless told) on a folder for the life of the object.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& path, const std::string& size = "64k") : path_(path) {
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0755").c_str()) != 0) {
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

// Returns from the calling test when `fs` is not mounted: a failure under CI,
// a skip elsewhere.
#define REQUIRE_MOUNTED(fs, where)                                                                    \
  do {                                                                                                \
    if (!(fs).error().empty()) {                                                                      \
      const std::string why = "cannot mount a tmpfs on " + std::string(where) + " (" + (fs).error() + \
                              "); this test needs root or CAP_SYS_ADMIN";                             \
      if (UnderCi()) FAIL() << why;                                                                   \
      GTEST_SKIP() << why;                                                                            \
    }                                                                                                 \
  } while (0)

// Writes `path` until its file system is full to the last byte.
void FillUp(const std::string& path) {
  std::ofstream filler(path, std::ios::binary);
  const std::string block(4096, 'f');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {}
}

TEST(AuditFullDisk, FailedWritesAreLoggedAndTheServiceGoesOn) {
  TempDir dir;
  WriteWholeAgent(dir, "tutor");
  const std::string audit = dir.Mkdir("audit");
  SmallTmpfs fs(audit);
  REQUIRE_MOUNTED(fs, audit);
  FillUp(audit + "/filler");
  MockGemini mock({.args = {"--script", "text=ok delay=0", "--quiet"}, .record = false});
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

// The soft limit on `resource` of process `pid` set to `value`, the hard one
// kept; false when that failed.
bool SetLimitOf(pid_t pid, decltype(RLIMIT_NOFILE) resource, rlim_t value) {
  rlimit limit{};
  if (prlimit(pid, resource, nullptr, &limit) != 0) return false;
  limit.rlim_cur = value;
  return prlimit(pid, resource, &limit, nullptr) == 0;
}

long SizeOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<long>(in.tellg()) : -1;
}

// Each line of `path` parsed as a whole audit record; the user messages'
// first words in order. A torn line or a last line without its line feed
// fails the test.
std::vector<std::string> FirstWordsOfRecords(const std::string& path) {
  bool unterminated = false;
  std::vector<std::string> words;
  for (const std::string& line : FileLines(path, &unterminated)) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    const boost::json::object* o = ec ? nullptr : v.if_object();
    const boost::json::value* user = o ? o->if_contains("userMsg") : nullptr;
    if (!user || !user->is_string() || o->size() != 7) {
      ADD_FAILURE() << "not a whole record: " << line.substr(0, 300);
      continue;
    }
    const std::string text(user->as_string());
    words.push_back(text.substr(0, text.find(' ')));
  }
  EXPECT_FALSE(unterminated) << path;
  return words;
}

// A line that cannot be written whole (a full file system, a file-size limit
// inside the line or at the file's end) leaves nothing of itself: the next
// line after room returns follows the last whole one, and the process, which
// the kernel sends SIGXFSZ at the limit, lives on.
TEST(AuditFullDisk, AFailedLineLeavesNoPartAndTheServiceLivesOn) {
  enum class Bound { kFullDisk, kSizeInsideTheLine, kSizeAtTheEnd };
  struct Case {
    const char* name;
    Bound bound;
    std::string reason;
  };
  const Case cases[] = {
      {"a full file system", Bound::kFullDisk, "short write"},
      {"a file-size limit inside the line", Bound::kSizeInsideTheLine, "short write"},
      {"a file-size limit at the file's end", Bound::kSizeAtTheEnd, "file too large"},
  };
  MockGemini mock({.args = {"--script", "text=ok delay=0", "--quiet"}, .record = false});
  ASSERT_TRUE(mock.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteWholeAgent(dir, "tutor");
    const std::string audit = dir.Mkdir("audit");
    const std::string file = audit + "/tutor.ndjson";
    SmallTmpfs fs(audit, "1m");
    REQUIRE_MOUNTED(fs, audit);
    // Records at ERR only: the captured log stays far below the audit file,
    // so a file-size limit on the audit file leaves the log alone.
    Service service({"-agents", dir.path() + "/agents", "-msglog", audit, "-level", "err"}, ServiceEnv(mock.BaseURL()));
    ASSERT_TRUE(service.ok());
    const pid_t pid = service.process().pid();
    auto chat = [&](const std::string& first_word, size_t padding) {
      const HttpResponse r =
          PostJSON(service.port(), "/tutor/chat", ChatBody(first_word + " " + std::string(padding, 'p')));
      EXPECT_EQ(r.status, 200) << first_word;
      EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << first_word;
    };
    chat("first", 100 * 1024);
    ASSERT_TRUE(WaitUntil([&] { return FileLines(file).size() == 1; }, 30s));

    const long size = SizeOf(file);
    switch (c.bound) {
      case Bound::kFullDisk: FillUp(audit + "/filler"); break;
      case Bound::kSizeInsideTheLine: ASSERT_TRUE(SetLimitOf(pid, RLIMIT_FSIZE, size + 1000)); break;
      case Bound::kSizeAtTheEnd: ASSERT_TRUE(SetLimitOf(pid, RLIMIT_FSIZE, size)); break;
    }
    // Each line longer than a page, so that it cannot fit a page's slack.
    chat("second", 8192);
    chat("third", 8192);
    const std::string failure = "Failed to write log entry: write " + file + ": " + c.reason;
    WaitUntil([&] { return Count(service.process().Stdout(), failure) >= 2 || !service.process().Running(); }, 30s);
    EXPECT_EQ(Count(service.process().Stdout(), failure), 2) << service.process().Stdout();
    EXPECT_EQ(SizeOf(file), size);

    if (c.bound == Bound::kFullDisk) {
      ASSERT_EQ(std::remove((audit + "/filler").c_str()), 0);
    } else {
      ASSERT_TRUE(SetLimitOf(pid, RLIMIT_FSIZE, RLIM_INFINITY));
    }
    chat("last", 10);
    WaitUntil([&] { return FileLines(file).size() >= 2 || !service.process().Running(); }, 30s);
    EXPECT_TRUE(service.process().Running());
    EXPECT_EQ(FirstWordsOfRecords(file), (std::vector<std::string>{"first", "last"}));
  }
}

// The lowest descriptor number that process `pid` has free.
int LowestFreeDescriptor(pid_t pid) {
  std::set<int> used;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') used.insert(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  int free = 0;
  while (used.count(free) != 0) ++free;
  return free;
}

std::string ChatRequestBytes(const std::string& agent, const std::string& text) {
  const std::string body = ChatBody(text);
  return "POST /" + agent + "/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// With no descriptor left, an exchange whose agent's file an earlier exchange
// opened still writes its line; only an agent without an open file loses one.
TEST(AuditDescriptors, AFileOpenedBeforeTakesLinesWithNoDescriptorLeft) {
  TempDir dir;
  WriteWholeAgent(dir, "tutor");
  WriteWholeAgent(dir, "poet");
  MockGemini mock({.args = {"--script", "text=ok delay=0", "--quiet"}, .record = false});
  ASSERT_TRUE(mock.ok());
  const std::string logs = dir.path() + "/logs";
  Service service({"-agents", dir.path() + "/agents", "-msglog", logs, "-level", "err"}, ServiceEnv(mock.BaseURL()));
  ASSERT_TRUE(service.ok());
  const pid_t pid = service.process().pid();

  // One keep-alive connection for every exchange: it and the model's pooled
  // connection are held before the descriptors run out.
  RawClient client(service.port());
  auto chat = [&](const std::string& agent, const std::string& text) {
    client.Clear();
    ASSERT_TRUE(client.Send(ChatRequestBytes(agent, text)));
    const HttpResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, 200) << text;
    EXPECT_TRUE(r.body.ends_with("data: [DONE]")) << text << ": " << r.body;
  };
  chat("tutor", "before the limit");
  ASSERT_TRUE(WaitUntil([&] { return FileLines(logs + "/tutor.ndjson").size() == 1; }, 30s));

  ASSERT_TRUE(SetLimitOf(pid, RLIMIT_NOFILE, static_cast<rlim_t>(LowestFreeDescriptor(pid))));
  chat("poet", "with no descriptor left");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Count(service.process().Stdout(),
                     "Failed to open log file: open " + logs + "/poet.ndjson: too many open files") == 1;
      },
      30s))
      << service.process().Stdout();
  chat("tutor", "after the limit");
  ASSERT_TRUE(WaitUntil([&] { return FileLines(logs + "/tutor.ndjson").size() >= 2; }, 30s))
      << service.process().Stdout();
  EXPECT_EQ(FirstWordsOfRecords(logs + "/tutor.ndjson"), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(Count(service.process().Stdout(), "tutor.ndjson"), 0) << service.process().Stdout();
}

}  // namespace
