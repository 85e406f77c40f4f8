/*
 * Follows an audit record from its encoding as one JSON line to its place in an agent's file,
 * using real files in temporary folders. The lower layers come first: the encoder, the path and
 * folder helpers, and AuditFiles, which holds files open between appends and copes with renames,
 * reopening and failed writes. AuditLog is then tested on top of them, with its log records and
 * its failure counter. Several tests change state that belongs to the whole process, such as the
 * time zone, the umask, resource limits and a signal's handling, and put it back before they end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "exchange/audit_log.h"
#include "exchange/chat_request.h"
#include "exchange_fixture.h"
#include "log/logger.h"
#include "support/gemini_values.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

namespace brinmoor::exchange {
namespace {

using test_support::Feedback;
using test_support::Rating;

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::ReadFile;
using test_support::ScopedTZ;
using test_support::TempDir;

// Adds the two parts as nanoseconds and casts to the system clock's own tick, which may be
// coarser; the cast cuts off what does not fit.
std::chrono::system_clock::time_point At(std::int64_t secs, std::int64_t nanos) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

TEST(EncodeMessageLogEntry, ExactLine) {
  // Timestamps are written in the local zone, so the zone is pinned before anything is encoded;
  // otherwise the expected text would depend on the machine.
  ScopedTZ tz("UTC");
  MessageLogEntry e;
  // 123456000 nanoseconds print as ".123456": trailing zeros of the fraction are dropped.
  e.Timestamp = At(1700000000, 123456000);
  e.UserMsg = "Is 1 < 2 & 3 > 2?";
  // The line break inside the message has to be escaped, since a raw one would split the record
  // over two lines of the file.
  e.ModelMsg = "Yes.\n\"Really\"";
  e.Feedback = Feedback(0, std::vector<gemini::SafetyRating>{Rating(8, 1, false), Rating(10, 4, true)});
  e.Usage = gemini::UsageMetadata{12, 0, 30, 42};
  e.ClientIP = "192.0.2.7";
  e.ClientUserAgent = "Mozilla/5.0 <x>";
  EXPECT_EQ(EncodeMessageLogEntry(e),
            R"({"timestamp":"2023-11-14T22:13:20.123456Z","userMsg":"Is 1 \u003c 2 \u0026 3 \u003e 2?",)"
            R"("modelMsg":"Yes.\n\"Really\"","feedback":{"BlockReason":0,"SafetyRatings":[)"
            R"({"Category":8,"Probability":1,"Blocked":false},{"Category":10,"Probability":4,"Blocked":true}]},)"
            R"("usage":{"PromptTokenCount":12,"CachedContentTokenCount":0,"CandidatesTokenCount":30,)"
            R"("TotalTokenCount":42},"clientIP":"192.0.2.7","clientUserAgent":"Mozilla/5.0 \u003cx\u003e"})");
}

TEST(EncodeMessageLogEntry, ZeroFeedbackAndUsageLocalZone) {
  // POSIX zone strings count hours west of UTC as positive, hence the minus sign. 22:13:20 plus
  // 5:30 is 03:43:20 on the next day, which is why the date moves to the 15th.
  ScopedTZ tz("XST-5:30");  // five and a half hours east of UTC
  MessageLogEntry e;
  e.Timestamp = At(1700000000, 0);
  e.Feedback.BlockReason = gemini::BlockReason::kUnspecified;
  EXPECT_EQ(EncodeMessageLogEntry(e),
            R"({"timestamp":"2023-11-15T03:43:20+05:30","userMsg":"","modelMsg":"",)"
            R"("feedback":{"BlockReason":0,"SafetyRatings":null},)"
            R"("usage":{"PromptTokenCount":0,"CachedContentTokenCount":0,"CandidatesTokenCount":0,)"
            R"("TotalTokenCount":0},"clientIP":"","clientUserAgent":""})");
  // A whole second prints no fraction at all, as above, and half a second prints ".5" instead of
  // nine digits.
  e.Timestamp = At(1700000000, 500000000);
  // An empty list of ratings is encoded as [], whereas feedback whose ratings were never set gives
  // null, as in the line checked above.
  e.Feedback = Feedback(1, std::vector<gemini::SafetyRating>{});
  const std::string line = EncodeMessageLogEntry(e);
  EXPECT_NE(line.find(R"("timestamp":"2023-11-15T03:43:20.5+05:30")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("feedback":{"BlockReason":1,"SafetyRatings":[]})"), std::string::npos) << line;
}

TEST(AuditFilePath, CleanedJoin) {
  struct Case {
    const char* dir;
    const char* want;
  };
  // The folder is normalised by its text, so "logs//a/../b" becomes "logs/b" even though no such
  // folders exist.
  const Case cases[] = {
      {"logs", "logs/tutor.ndjson"},
      {"logs/", "logs/tutor.ndjson"},
      {"./logs", "logs/tutor.ndjson"},
      {"logs//a/../b", "logs/b/tutor.ndjson"},
      {"/var/log/x/", "/var/log/x/tutor.ndjson"},
  };
  for (const Case& c : cases) EXPECT_EQ(AuditFilePath(c.dir, "tutor"), c.want) << c.dir;
}

TEST(EnsureLogPath, CreatesMissingFoldersWithParents) {
  TempDir tmp;
  ChatRequest req;
  req.LogPath = tmp / "a/b/c";
  EXPECT_TRUE(req.EnsureLogPath());
  struct stat st {};
  ASSERT_EQ(stat(req.LogPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The umask can be read only by setting another, so it is put back at once. The folder's mode is
  // what the mask leaves of 0755: under 027, for example, 0750.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_TRUE(req.EnsureLogPath());  // exists now
}

TEST(EnsureLogPath, FailuresAreLogged) {
  TempDir tmp;
  // One plain file serves two failures: it is used as the log path itself and as the parent of
  // one, which makes stat fail with "not a directory".
  std::ofstream(tmp / "file") << "x";
  struct Case {
    std::string path;
    std::string log;  // expected in the ERR record; empty: no record
  };
  const Case cases[] = {
      {"", ""},
      {tmp / "file", "Log path is not a directory: " + (tmp / "file")},
      {tmp / "file/sub", "Failed to stat log path: stat " + (tmp / "file/sub") + ": not a directory"},
  };
  for (const Case& c : cases) {
    LogCapture logs(log::INF);  // the level the service runs at by default
    ChatRequest req;
    req.LogPath = c.path;
    EXPECT_FALSE(req.EnsureLogPath()) << c.path;
    // An empty path makes EnsureLogPath return false without a record at this level; the caller
    // has to report it, as AuditLog does further down.
    if (c.log.empty()) {
      EXPECT_EQ(logs.Text(), "") << c.path;
    } else {
      EXPECT_NE(logs.Text().find(c.log), std::string::npos) << logs.Text();
      EXPECT_NE(logs.Text().find("ERR"), std::string::npos) << logs.Text();
    }
  }
}

// Eight threads create the same three nested folders. A thread that finds a folder just made by
// another must take that as success, or the slower ones would fail.
TEST(MakeDirAll, RacingCreatorsAllSucceed) {
  TempDir tmp;
  const std::string dir = tmp / "x/y/z";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // MakeDirAll returns an error, so a result that tests true means failure.
      if (MakeDirAll(dir)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(AuditFiles, CreatesWith0644AndAppendsWholeLines) {
  TempDir tmp;
  AuditFiles files;
  const std::string file = tmp / "agent.ndjson";
  // The two members tell apart where an append failed, in opening the file or in writing to it;
  // both are empty on success.
  AppendError e1 = files.Append(file, "{\"n\":1}\n");
  EXPECT_FALSE(e1.open);
  EXPECT_FALSE(e1.write);
  EXPECT_FALSE(files.Append(file, "{\"n\":2}\n").open);
  EXPECT_EQ(ReadFile(file), "{\"n\":1}\n{\"n\":2}\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  // As with the folders, the umask applies: under 027 a new file would get 0640.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // AuditFiles does not create folders, so a missing parent shows up as an open error.
  AppendError bad = files.Append(tmp / "missing/agent.ndjson", "x\n");
  ASSERT_TRUE(bad.open);
  EXPECT_EQ(bad.open.message(), "open " + (tmp / "missing/agent.ndjson") + ": no such file or directory");
}

TEST(AuditFiles, ParallelWritersNeverMixLines) {
  TempDir tmp;
  AuditFiles files;
  const std::string file = tmp / "agent.ndjson";
  // Together 8 * 50 = 400 lines, the count that must be read back.
  constexpr int kThreads = 8, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Long lines, so an interleaving would show.
      const std::string line = std::string(4000, static_cast<char>('a' + t)) + "\n";
      // Non-fatal checks fit here: a failing ASSERT would merely return from the lambda, ending
      // this thread's lines and not the test.
      for (int i = 0; i < kLines; ++i) EXPECT_FALSE(files.Append(file, line).write);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFile(file));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // Each thread writes a single letter 4000 times, so a whole line has that length without its
    // line break and contains no character other than its first.
    ASSERT_EQ(line.size(), 4000u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "mixed line " << count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// This process's soft limit on `resource` lowered to `value` for the life of
// the object, with SIGXFSZ ignored (as the service ignores it) meanwhile.
class ScopedLimit {
 public:
  // Copies the old limits and lowers just the soft one. The hard limit stays as it was, so the
  // destructor can raise the soft limit again without special rights.
  ScopedLimit(int resource, rlim_t value) : resource_(resource) {
    getrlimit(resource_, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = value;
    // A refused limit is remembered instead of thrown, so callers must check ok() before relying
    // on the limit.
    ok_ = setrlimit(resource_, &lowered) == 0;
    // By default SIGXFSZ ends the process when a write passes the file-size limit; ignored, it
    // lets the write fail with an error that can be checked. signal returns the previous handler,
    // which the destructor restores.
    old_xfsz_ = signal(SIGXFSZ, SIG_IGN);
  }
  ~ScopedLimit() {
    setrlimit(resource_, &old_);
    signal(SIGXFSZ, old_xfsz_);
  }
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  int resource_;
  rlimit old_{};
  bool ok_ = false;
  sighandler_t old_xfsz_ = SIG_DFL;
};

// Returns -1 when the file cannot be examined, which no real size equals.
off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The file starts with 8 bytes. With room for 10 more the limit is 18, so the kernel accepts the
// first 10 bytes of the long line and reports a short write; with no room it accepts none and
// reports "file too large". In both cases the file must be back at 8 bytes, or the next line would
// be glued to a torn one.
TEST(AuditFiles, AFailedWriteLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    off_t room;  // bytes the file-size limit leaves past the file's end
    std::string error;
  };
  const Case cases[] = {
      {"a limit inside the line", 10, "short write"},
      {"a limit at the file's end", 0, "file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    AuditFiles files;
    const std::string file = tmp / "agent.ndjson";
    ASSERT_FALSE(files.Append(file, "{\"n\":1}\n").write);
    AppendError err;
    {
      // The limit counts from the start of the file, so the current size is added. The block ends
      // before the results are checked, so the next append and the reading run under the normal
      // limits.
      const ScopedLimit limit(RLIMIT_FSIZE, static_cast<rlim_t>(FileSize(file) + c.room));
      ASSERT_TRUE(limit.ok());
      err = files.Append(file, "{\"n\":2,\"pad\":\"" + std::string(100, 'p') + "\"}\n");
    }
    EXPECT_FALSE(err.open);
    EXPECT_EQ(err.write.message(), "write " + file + ": " + c.error);
    // Room again: the next line follows the last whole one.
    EXPECT_FALSE(files.Append(file, "{\"n\":3}\n").write);
    EXPECT_EQ(ReadFile(file), "{\"n\":1}\n{\"n\":3}\n");
  }
}

TEST(AuditFiles, AFileOnceOpenTakesLinesWithNoDescriptorLeft) {
  TempDir tmp;
  AuditFiles files;
  const std::string open_before = tmp / "tutor.ndjson";
  const std::string never_open = tmp / "poet.ndjson";
  const std::string renamed = tmp / "coach.ndjson";
  const std::string rotated = renamed + ".1";
  // Both files are opened while descriptors are still available. The rename then moves one to
  // another name, but the descriptor held for it goes on referring to the same file.
  ASSERT_FALSE(files.Append(open_before, "1\n").open);
  ASSERT_FALSE(files.Append(renamed, "1\n").open);
  ASSERT_EQ(std::rename(renamed.c_str(), rotated.c_str()), 0);
  // The outcomes are kept and checked after the block, because reading the files back needs a
  // descriptor itself.
  AppendError held, fresh, held_renamed;
  {
    // The lowest free descriptor number as the limit: no new descriptor.
    const int lowest_free = dup(0);
    // dup returns the lowest unused number and RLIMIT_NOFILE is one above the highest number
    // allowed. If 0 to 4 are in use, dup gives 5 and a limit of 5 leaves no number for a new file.
    // The number must be closed again first, so that it does not stay in use; descriptors already
    // open keep working.
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    const ScopedLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free));
    ASSERT_TRUE(limit.ok());
    held = files.Append(open_before, "2\n");
    // A file that was never opened has no descriptor to fall back on, so this append fails with an
    // open error.
    fresh = files.Append(never_open, "1\n");
    held_renamed = files.Append(renamed, "2\n");  // no new file to be had: the renamed one takes it
  }
  EXPECT_FALSE(held_renamed.open);
  EXPECT_FALSE(held_renamed.write);
  // The line is kept under the rotated name, since losing it would be worse than writing it to the
  // old file.
  EXPECT_EQ(ReadFile(rotated), "1\n2\n");
  EXPECT_FALSE(held.open);
  EXPECT_FALSE(held.write);
  EXPECT_EQ(ReadFile(open_before), "1\n2\n");
  EXPECT_EQ(fresh.open.message(), "open " + never_open + ": too many open files");
}

TEST(AuditFiles, ReopenFollowsARotationAndCloses) {
  TempDir tmp;
  AuditFiles files;
  const std::string file = tmp / "tutor.ndjson";
  const std::string rotated = file + ".1";
  // The predicate given to Reopen decides for each open file: true reopens it at its path, false
  // closes it.
  const auto keep_all = [](const std::string&) { return true; };
  const std::string rotated_again = file + ".2";
  ASSERT_FALSE(files.Append(file, "1\n").open);
  ASSERT_EQ(std::rename(file.c_str(), rotated.c_str()), 0);
  // The next line sees the rename and starts a new file at the path.
  EXPECT_FALSE(files.Append(file, "2\n").write);
  EXPECT_EQ(ReadFile(rotated), "1\n");
  EXPECT_EQ(ReadFile(file), "2\n");

  // A reopen lets go of a renamed file before any new line.
  ASSERT_EQ(std::rename(file.c_str(), rotated_again.c_str()), 0);
  const ReopenOutcome reopened = files.Reopen(keep_all);
  EXPECT_EQ(reopened.reopened, 1u);
  EXPECT_EQ(reopened.closed, 0u);
  EXPECT_TRUE(reopened.failed.empty());
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_FALSE(files.Append(file, "3\n").write);
  EXPECT_EQ(ReadFile(rotated_again), "2\n");
  EXPECT_EQ(ReadFile(file), "3\n");

  // Closed (its agent gone), then a late line: opened again.
  const ReopenOutcome closed = files.Reopen([](const std::string&) { return false; });
  // A closed file counts as closed and not as reopened, and AuditFiles forgets it, so the Reopen
  // after this one finds nothing to do.
  EXPECT_EQ(closed.reopened, 0u);
  EXPECT_EQ(closed.closed, 1u);
  EXPECT_EQ(files.Reopen(keep_all).reopened, 0u);  // nothing open to reopen
  EXPECT_FALSE(files.Append(file, "4\n").write);
  // Opening an existing file again appends to it: "3" written before the close is still there.
  EXPECT_EQ(ReadFile(file), "3\n4\n");

  // A file removed is created again by its next line, as before files were held.
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_FALSE(files.Append(file, "5\n").write);
  EXPECT_EQ(ReadFile(file), "5\n");
}

TEST(AuditFiles, AFileThatCannotBeReopenedKeepsItsDescriptor) {
  TempDir tmp;
  AuditFiles files;
  const std::string file = tmp.Mkdir("audit") + "/tutor.ndjson";
  ASSERT_FALSE(files.Append(file, "1\n").open);
  // Renaming the folder makes the file's path unreachable, while the descriptor still leads to the
  // file in its new place.
  ASSERT_EQ(std::rename((tmp / "audit").c_str(), (tmp / "moved").c_str()), 0);
  const ReopenOutcome outcome = files.Reopen([](const std::string&) { return true; });
  EXPECT_EQ(outcome.reopened, 0u);
  // A failed reopen is listed with its error, and the old descriptor is not closed first; closing
  // it would leave the agent with nowhere to write.
  ASSERT_EQ(outcome.failed.size(), 1u);
  EXPECT_EQ(outcome.failed[0].message(), "open " + file + ": no such file or directory");
  EXPECT_FALSE(files.Append(file, "2\n").write);
  // The line written after the failure follows the first one in the moved file, so nothing is lost
  // while the path is missing.
  EXPECT_EQ(ReadFile(tmp / "moved/tutor.ndjson"), "1\n2\n");
}

// A record with a fixed time and fixed texts, so the tests can encode it themselves to work out
// the expected line.
MessageLogEntry SomeEntry() {
  MessageLogEntry e;
  e.Timestamp = At(1700000000, 0);
  e.UserMsg = "hi";
  e.ModelMsg = "Hello!";
  e.ClientIP = "192.0.2.7";
  return e;
}

// The folder is made as the first line needs it, each record is one line of
// its agent's file, and the folder may be given in any spelling of its path.
TEST(AuditLog, AppendsEachRecordAsOneLineOfItsAgentsFile) {
  TempDir tmp;
  metrics::Metrics metrics;
  // The doubled slash, the "." and the trailing slash disappear in FilePath, and neither "audit"
  // nor "logs" exists yet when the log is built.
  AuditLog log(tmp.path() + "//audit/./logs/", &metrics);
  EXPECT_EQ(log.FilePath("tutor"), tmp / "audit/logs/tutor.ndjson");
  const MessageLogEntry e = SomeEntry();
  log.Append("tutor", e);
  log.Append("tutor", e);
  log.Append("poet", e);
  // The encoder returns the record without a line end; the log adds it.
  const std::string line = EncodeMessageLogEntry(e) + "\n";
  EXPECT_EQ(ReadFile(tmp / "audit/logs/tutor.ndjson"), line + line);
  EXPECT_EQ(ReadFile(tmp / "audit/logs/poet.ndjson"), line);
  EXPECT_EQ(fixture::Figure(metrics, "brinmoor_audit_write_failures_total"), 0);
}

// Lines of two logs and two agents, in turn on one thread, and of a log
// made where another one was: each goes to its own log's file of its agent.
TEST(AuditLog, LinesInTurnGoToTheirOwnLogsAndAgents) {
  TempDir tmp;
  // An optional lets the log be destroyed and a new one built in its own storage later in the
  // test.
  std::optional<AuditLog> a(std::in_place, tmp / "a");
  AuditLog b(tmp / "b");
  MessageLogEntry e = SomeEntry();
  // Changes the shared record's text, appends it and returns the line that the file should have
  // gained, so each call adds to the expectation of one particular file.
  const auto append = [&e](AuditLog& log, std::string_view agent, std::string_view text) {
    e.UserMsg = text;
    log.Append(agent, e);
    return EncodeMessageLogEntry(e) + "\n";
  };
  std::string a_tutor = append(*a, "tutor", "1");
  const std::string a_poet = append(*a, "poet", "2");
  const std::string b_poet = append(b, "poet", "3");
  const std::string b_tutor = append(b, "tutor", "4");
  a_tutor += append(*a, "tutor", "5");
  // emplace destroys the first log before it builds the second in the same storage. Anything
  // remembered from earlier appends by the log's address alone would send the next line to "a"
  // instead of "c".
  a.emplace(tmp / "c");  // very likely where the old one was
  const std::string c_tutor = append(*a, "tutor", "6");
  EXPECT_EQ(ReadFile(tmp / "a/tutor.ndjson"), a_tutor);
  EXPECT_EQ(ReadFile(tmp / "a/poet.ndjson"), a_poet);
  EXPECT_EQ(ReadFile(tmp / "b/poet.ndjson"), b_poet);
  EXPECT_EQ(ReadFile(tmp / "b/tutor.ndjson"), b_tutor);
  EXPECT_EQ(ReadFile(tmp / "c/tutor.ndjson"), c_tutor);
}

// Append returns nothing to its caller, so a failure can be seen only in the log and in the
// counter. The rows go through the stages in order: no folder given, a folder that cannot be used,
// a file that cannot be opened, and a write that is refused.
TEST(AuditLog, EachFailureIsLoggedAndCountedAndWritesNothing) {
  TempDir tmp;
  const std::string file = tmp.Write("file", "x");
  const std::string folder = tmp.Mkdir("logs");
  // A directory takes the place of the agent's file, so opening that path for writing fails.
  tmp.Mkdir("blocked/tutor.ndjson");
  struct Case {
    const char* name;
    std::string folder;
    bool hold;  // the appends are held first (an exit at once)
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"no folder", "", false, {"ERR - [server/ai] Failed to ensure log path exists"}},
      {"the folder is a file",
       file,
       false,
       {"ERR - [server/ai] Log path is not a directory: " + file,
        "ERR - [server/ai] Failed to ensure log path exists"}},
      {"the file cannot be opened",
       tmp / "blocked",
       false,
       {"ERR - [server/ai] Failed to open log file: open " + (tmp / "blocked/tutor.ndjson") + ": is a directory"}},
      {"the appends are held",
       folder,
       true,
       {"ERR - [server/ai] Failed to write log entry: write " + folder + "/tutor.ndjson: the process is exiting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    metrics::Metrics metrics;
    AuditLog log(c.folder, &metrics);
    // HoldAppends has to come before the append: from then on a record is refused with "the
    // process is exiting" and counted as a failure.
    if (c.hold) log.HoldAppends();
    log.Append("tutor", SomeEntry());
    EXPECT_EQ(logs.Lines(), c.records);
    // The counter rises once for each failed append and not once per log record: the row with two
    // records still gives 1.
    EXPECT_EQ(fixture::Figure(metrics, "brinmoor_audit_write_failures_total"), 1);
    EXPECT_EQ(ReadFile(folder + "/tutor.ndjson"), "");
  }
}

// SIGHUP keeps the files of the agents in force and closes the others;
// SIGUSR1 reopens what is open.
TEST(AuditLog, ReopenKeepingClosesTheFilesOfOtherAgents) {
  TempDir tmp;
  AuditLog log(tmp.path() + "/logs/");
  // A file is opened by its agent's first record, so after this loop three files are held.
  for (const char* agent : {"tutor", "poet", "coach"}) log.Append(agent, SomeEntry());
  // "poet" is not in the list, so its file is closed. "gone-before" has no open file, so it is
  // neither counted nor reported as failed.
  const ReopenOutcome kept = log.ReopenKeeping({"tutor", "coach", "gone-before"});
  EXPECT_EQ(kept.reopened, 2u);
  EXPECT_EQ(kept.closed, 1u);
  EXPECT_TRUE(kept.failed.empty());
  // ReopenAll finds just the two files that are left, since it does not open the closed one again.
  const ReopenOutcome all = log.ReopenAll();
  EXPECT_EQ(all.reopened, 2u);
  EXPECT_EQ(all.closed, 0u);
}

}  // namespace
}  // namespace brinmoor::exchange
