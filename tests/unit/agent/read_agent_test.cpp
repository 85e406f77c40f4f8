// Materialising an agent: its three files read on every call, byte for byte,
// and the built-in defaults with one ERR record per missing file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "assets/assets.h"
#include "log/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brinmoor::agent {
namespace {

using test_support::LogCapture;
using test_support::TempDir;

// Lays out an agent's files, reads them through ReadAgent, ReadChatAgent or ReadAgentFiles, and
// checks the contents together with the log. The reads return no error: a file that cannot be used
// yields its built-in default and an ERR record, so the two have to be checked together. A
// LogCapture must therefore exist before the read it watches. Conf fills a definition by hand with
// Dir set to "tutor" below the temporary directory, and it creates nothing on disk. Records come
// in the order avatar, system prompt, initial prompt.
AgentConf Conf(const TempDir& t) {
  AgentConf c;
  c.AgentID = "tutor";
  c.AgentName = "Name";
  c.AgentDescription = "Desc";
  c.FooterHTML = "<b>footer</b>";
  c.PrimaryColor = "#1";
  c.SecondaryColor = "#2";
  c.AccentColor = "#3";
  c.Dir = t / "tutor";
  return c;
}

// Gives an empty string when the asset is not found. A comparison with it proves little unless the
// result is also known not to be empty, which MissingFilesGiveDefaultsAndOneRecordEach checks.
std::string DefaultAvatarAsset() {
  const EmbeddedFile* f = assets::Find("avatar-agent-default.webp");
  return f ? std::string(f->data) : std::string();
}

TEST(ReadAgent, ReadsTheFilesByteForByte) {
  TempDir t;
  // The length is given because the literal holds NUL bytes and would otherwise end after "RIFF".
  // It is 4 + 4 + 4 + 3 = 15 bytes.
  const std::string avatar("RIFF\0\0\0\0WEBP\xff\x00\n", 15);
  t.Write("tutor/avatar.webp", avatar);
  t.Write("tutor/system_prompt.txt", "  You are a tutor.\r\n\n");
  // 0xFF is not valid UTF-8. In a prompt file it is kept as it is, whereas the same byte in a name
  // in agent.json is replaced by U+FFFD.
  t.Write("tutor/initial_prompt.txt", "Hello \xFF\n");
  // An object without any keys. The fields checked below still have the values from Conf, so they
  // are copied from the definition in memory and agent.json is not read again.
  t.Write("tutor/agent.json", "{}");
  const AgentConf conf = Conf(t);
  LogCapture log;

  const Agent a = conf.ReadAgent();

  EXPECT_EQ(a.Avater, avatar);
  EXPECT_EQ(a.SystemPrompt, "  You are a tutor.\r\n\n");
  EXPECT_EQ(a.InitialPrompt, "Hello \xFF\n");
  EXPECT_EQ(a.AgentID, conf.AgentID);
  EXPECT_EQ(a.AgentName, conf.AgentName);
  EXPECT_EQ(a.AgentDescription, conf.AgentDescription);
  EXPECT_EQ(a.FooterHTML, conf.FooterHTML);
  EXPECT_EQ(a.PrimaryColor, conf.PrimaryColor);
  EXPECT_EQ(a.SecondaryColor, conf.SecondaryColor);
  EXPECT_EQ(a.AccentColor, conf.AccentColor);
  EXPECT_EQ(a.Dir, conf.Dir);
  EXPECT_TRUE(log.Records().empty());
}

// A chat never shows the avatar: it is neither read nor missed, while the
// prompts are read (or missed) as ReadAgent reads them.
TEST(ReadAgent, AChatReadsThePromptsAndNeverTheAvatar) {
  TempDir t;
  t.Write("tutor/system_prompt.txt", "  You are a tutor.\r\n\n");
  t.Write("tutor/initial_prompt.txt", "Hello \xFF\n");
  const AgentConf conf = Conf(t);
  LogCapture log;

  const Agent a = conf.ReadChatAgent();

  // Empty and not the default picture: with ReadChatAgent an empty avatar means that it was not
  // asked for.
  EXPECT_EQ(a.Avater, "");
  EXPECT_EQ(a.SystemPrompt, "  You are a tutor.\r\n\n");
  EXPECT_EQ(a.InitialPrompt, "Hello \xFF\n");
  EXPECT_EQ(a.AgentID, conf.AgentID);
  EXPECT_EQ(a.FooterHTML, conf.FooterHTML);
  EXPECT_EQ(a.Dir, conf.Dir);
  EXPECT_TRUE(log.Records().empty());  // no avatar.webp, and no record of it

  // With one prompt gone the avatar is missing as well, but the single record expected below is
  // about the prompt.
  std::filesystem::remove(t / "tutor/initial_prompt.txt");
  const Agent b = conf.ReadChatAgent();
  EXPECT_EQ(b.InitialPrompt, "你好！");
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "Failed to load initial prompt for agent 'tutor': open " + (t / "tutor") +
                                 "/initial_prompt.txt: no such file or directory");
}

TEST(ReadAgent, MissingFilesGiveDefaultsAndOneRecordEach) {
  TempDir t;
  t.Mkdir("tutor");
  const AgentConf conf = Conf(t);
  LogCapture log;

  const Agent a = conf.ReadAgent();

  // Guards the two comparisons that follow: if the asset were not built in, both sides could be
  // empty and would match.
  ASSERT_FALSE(DefaultAvatarAsset().empty());
  EXPECT_EQ(DefaultAgentAvater(), DefaultAvatarAsset());
  EXPECT_EQ(a.Avater, DefaultAvatarAsset());
  EXPECT_EQ(a.SystemPrompt, "你是一个聊天机器人。你应当尽力帮助用户。");
  // Sizes count bytes: 20 characters of three UTF-8 bytes each make 60, and the three of the
  // greeting make 9.
  EXPECT_EQ(a.SystemPrompt.size(), 60u);
  EXPECT_EQ(a.InitialPrompt, "你好！");
  EXPECT_EQ(a.InitialPrompt.size(), 9u);

  const std::string dir = t / "tutor";
  const auto records = log.Records();
  // Must be an ASSERT, as the loop below indexes three records.
  ASSERT_EQ(records.size(), 3u);
  const std::string want[] = {
      "Failed to load avatar for agent 'tutor': open " + dir + "/avatar.webp: no such file or directory",
      "Failed to load system prompt for agent 'tutor': open " + dir + "/system_prompt.txt: no such file or directory",
      "Failed to load initial prompt for agent 'tutor': open " + dir + "/initial_prompt.txt: no such file or directory",
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].level, "ERR");
    EXPECT_EQ(records[i].tag, "agent");
    EXPECT_EQ(records[i].text, want[i]);
  }
}

TEST(ReadAgent, UnreadableFileIsLoggedWithItsReason) {
  TempDir t;
  // A directory where the file should be. It can be opened but not read, so the record says "read"
  // and not "open". The other two files exist, which keeps it the only record.
  t.Mkdir("tutor/system_prompt.txt");
  t.Write("tutor/avatar.webp", "a");
  t.Write("tutor/initial_prompt.txt", "i");
  LogCapture log;
  const Agent a = Conf(t).ReadAgent();
  EXPECT_EQ(a.SystemPrompt, "你是一个聊天机器人。你应当尽力帮助用户。");
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "Failed to load system prompt for agent 'tutor': read " + (t / "tutor/system_prompt.txt") +
                                 ": is a directory");
}

TEST(ReadAgent, EmptyFilesAreReadAsEmpty) {
  TempDir t;
  // An empty file is not a missing one: it yields an empty text, with neither the default nor a
  // record.
  t.Write("tutor/avatar.webp", "");
  t.Write("tutor/system_prompt.txt", "");
  t.Write("tutor/initial_prompt.txt", "");
  LogCapture log;
  const Agent a = Conf(t).ReadAgent();
  EXPECT_EQ(a.Avater, "");
  EXPECT_EQ(a.SystemPrompt, "");
  EXPECT_EQ(a.InitialPrompt, "");
  EXPECT_TRUE(log.Records().empty());
}

// Sizes around the reading buffer (64 KiB): each file whole, byte for byte.
TEST(ReadAgent, LargeFilesAreReadWhole) {
  const size_t kBuffer = 64 * 1024;
  // One byte less than a buffer, exactly one, one byte more, two full buffers, and three with 17
  // bytes left over. Exact multiples matter because the end of the file then shows only on a
  // further read that returns nothing.
  for (size_t size : {kBuffer - 1, kBuffer, kBuffer + 1, 2 * kBuffer, 3 * kBuffer + 17}) {
    TempDir t;
    std::string avatar(size, '\0');
    // i * 7 alone repeats every 256 bytes, so all 64 KiB blocks would look alike. The i / 251 term
    // prevents that: 65536 / 251 is 261 with 25 left over, so bytes one block apart differ by 5 or
    // 6 modulo 256, and a repeated or swapped block shows.
    for (size_t i = 0; i < size; ++i) avatar[i] = static_cast<char>(i * 7 + i / 251);
    t.Write("tutor/avatar.webp", avatar);
    t.Write("tutor/system_prompt.txt", std::string(size, 's'));
    t.Write("tutor/initial_prompt.txt", "i");
    LogCapture log;
    const Agent a = Conf(t).ReadAgent();
    EXPECT_EQ(a.Avater.size(), size);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two long binary
    // strings.
    EXPECT_TRUE(a.Avater == avatar) << size;
    EXPECT_EQ(a.SystemPrompt, std::string(size, 's'));
    EXPECT_EQ(a.InitialPrompt, "i");
    EXPECT_TRUE(log.Records().empty());
  }
}

// The files alone, as the avatar route reads them: the same bytes and the
// same records as a whole materialisation.
TEST(ReadAgent, ReadingTheFilesAloneReadsAndLogsTheSame) {
  TempDir t;
  t.Write("tutor/avatar.webp", "image");
  t.Write("tutor/initial_prompt.txt", "hi");
  const AgentConf conf = Conf(t);
  LogCapture whole_log;
  const Agent a = conf.ReadAgent();
  // Taken before the second capture exists, so these are the records of ReadAgent alone.
  const auto whole_records = whole_log.Records();
  LogCapture files_log;
  const AgentFiles f = conf.ReadAgentFiles();
  EXPECT_EQ(f.Avater, a.Avater);
  EXPECT_EQ(f.SystemPrompt, a.SystemPrompt);
  EXPECT_EQ(f.InitialPrompt, a.InitialPrompt);
  const auto file_records = files_log.Records();
  // The system prompt is the one file not written, hence a single record for each way of reading.
  ASSERT_EQ(whole_records.size(), 1u);
  ASSERT_EQ(file_records.size(), 1u);
  EXPECT_EQ(file_records[0].level, "ERR");
  EXPECT_EQ(file_records[0].text, whole_records[0].text);
  EXPECT_EQ(file_records[0].text, "Failed to load system prompt for agent 'tutor': open " + (t / "tutor") +
                                      "/system_prompt.txt: no such file or directory");
}

// Nothing is cached: every call reads the files again and logs again.
TEST(ReadAgent, EveryCallReadsAnew) {
  TempDir t;
  t.Write("tutor/avatar.webp", "old image");
  const AgentConf conf = Conf(t);
  LogCapture log;

  EXPECT_EQ(conf.ReadAgent().Avater, "old image");
  // The new content is longer than the old one, so a size remembered from the first read would cut
  // it short.
  t.Write("tutor/avatar.webp", "new image, longer");
  t.Write("tutor/initial_prompt.txt", "hi");
  const Agent second = conf.ReadAgent();
  EXPECT_EQ(second.Avater, "new image, longer");
  EXPECT_EQ(second.InitialPrompt, "hi");
  std::filesystem::remove(t / "tutor/avatar.webp");
  EXPECT_EQ(conf.ReadAgent().Avater, DefaultAvatarAsset());

  std::vector<std::string> texts;
  // Keeps the part before " for agent". The first call misses both prompts, the second the system
  // prompt, the third the avatar and the system prompt: 2 + 1 + 2 records, five in all.
  for (const auto& r : log.Records()) texts.push_back(r.text.substr(0, r.text.find(" for agent")));
  EXPECT_EQ(texts, (std::vector<std::string>{"Failed to load system prompt", "Failed to load initial prompt",
                                             "Failed to load system prompt", "Failed to load avatar",
                                             "Failed to load system prompt"}));
}

// The table's definitions materialise from their own directories.
TEST(ReadAgent, LoadedAgentReadsItsDirectory) {
  TempDir t;
  t.Write("agents/tutor/agent.json", R"({"id":"tutor"})");
  t.Write("agents/tutor/system_prompt.txt", "be brief");
  const Result<AgentTable> table = LoadAllAgentsFromDir(t / "agents/");
  ASSERT_TRUE(table.ok()) << table.error().message();
  // The avatar and the initial prompt are missing here, so this read logs too; the records are
  // captured but not checked.
  LogCapture log;
  EXPECT_EQ(table->at("tutor").ReadAgent().SystemPrompt, "be brief");
}

// What the three files may be: regular files inside the agents directory,
// reached through links or not. A link out of the directory (the process's
// environment holds the API key), to a directory, a FIFO or nowhere is
// refused as an unreadable file is, with one record naming the path.
TEST(ReadAgent, FilesMustBeRegularFilesInsideTheAgentsDirectory) {
  TempDir t;
  t.Write("agents/other/avatar.webp", "other's file");
  t.Write("agents/other/deeper/file", "deeper file");
  t.Symlink("../other/avatar.webp", "agents/other/link");  // a link to a link, inside
  t.Mkdir("agents/tutor");
  t.Write("outside/file", "outside file");
  t.Symlink(t / "outside", "agents/shared");  // a link in the directory that leaves it
  // No process writes to either FIFO, so a read that waited for a writer would hang the test.
  ASSERT_EQ(::mkfifo((t / "agents/other/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((t / "outside/fifo").c_str(), 0644), 0);
  t.Symlink(t / "agents", "release");  // the agents directory itself reached through a link

  // Fourteen targets, each tried for three files and under two names of the agents directory, 84
  // reads in all. The directory inside can be opened and fails on reading, while the one outside
  // is refused at the open. "../shared/file" looks like a path within the agents directory, but
  // "shared" is itself a link that leaves it, so the check has to follow every link on the way.
  const struct {
    const char* name;
    std::string target;   // of the link that stands for the file
    std::string content;  // when read
    std::string reason;   // when refused: after "<op> <path>: "
  } cases[] = {
      {"relative link to another agent's file", "../other/avatar.webp", "other's file", ""},
      {"absolute link inside", t / "agents/other/deeper/file", "deeper file", ""},
      {"link to a link inside", "../other/link", "other's file", ""},
      {"the process environment", "/proc/self/environ", "", "open @: outside the agents directory"},
      {"the shadow file", "/etc/shadow", "", "open @: outside the agents directory"},
      {"a file outside", t / "outside/file", "", "open @: outside the agents directory"},
      {"a relative way out", "../../outside/file", "", "open @: outside the agents directory"},
      {"a link inside that leaves", "../shared/file", "", "open @: outside the agents directory"},
      {"a directory inside", "../other", "", "read @: is a directory"},
      {"a directory outside", "/etc", "", "open @: outside the agents directory"},
      {"a FIFO inside", "../other/fifo", "", "open @: not a regular file"},
      {"a FIFO outside", t / "outside/fifo", "", "open @: outside the agents directory"},
      {"a device", "/dev/zero", "", "open @: outside the agents directory"},
      {"a dangling link", "../other/missing", "", "open @: no such file or directory"},
  };
  const struct {
    const char* file;
    // A pointer to the member that receives this file's content, so that one loop can check all
    // three.
    std::string AgentFiles::*field;
    std::string fallback;
    const char* record;
  } files[] = {
      {"avatar.webp", &AgentFiles::Avater, DefaultAvatarAsset(), "Failed to load avatar for agent 'tutor': "},
      {"system_prompt.txt", &AgentFiles::SystemPrompt, "你是一个聊天机器人。你应当尽力帮助用户。",
       "Failed to load system prompt for agent 'tutor': "},
      {"initial_prompt.txt", &AgentFiles::InitialPrompt, "你好！", "Failed to load initial prompt for agent 'tutor': "},
  };
  for (const char* agents : {"agents", "release"}) {
    AgentConf conf = Conf(t);
    // Only the path given to the reader changes. The links below are made under agents/ in both
    // rounds, and "release" leads to the same place.
    conf.Dir = t / agents + "/tutor";
    for (const auto& f : files) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(agents) + ", " + f.file + ": " + c.name);
        // The path as the definition spells it; a refusal names this one and not the link's
        // target.
        const std::string file = conf.Dir + "/" + f.file;
        // Deletes the link left by the case before, not the file it leads to. For the first case
        // there is nothing to delete, and that is no error.
        std::filesystem::remove(t / (std::string("agents/tutor/") + f.file));
        t.Symlink(c.target, std::string("agents/tutor/") + f.file);
        LogCapture log;
        const AgentFiles got = conf.ReadAgentFiles();
        const auto records = log.Records();
        // The other two files are missing: a record each.
        ASSERT_EQ(records.size(), c.reason.empty() ? 2u : 3u);
        // An empty reason marks a target that must be read; the field then holds the target's
        // content and there is no record for this file.
        if (c.reason.empty()) {
          EXPECT_EQ(got.*f.field, c.content);
          continue;
        }
        EXPECT_EQ(got.*f.field, f.fallback);
        std::string want = f.record + c.reason;
        // Each reason holds exactly one "@", so a single replacement is enough.
        want.replace(want.find('@'), 1, file);
        // Counts matching records and does not look at a fixed position, since the place of the
        // refused file's record depends on which of the three files is being tested.
        int found = 0;
        for (const auto& r : records) found += r.text == want && r.level == "ERR" && r.tag == "agent";
        EXPECT_EQ(found, 1) << want;
      }
      // Takes away the last case's link before the next file's turn. Otherwise this file would not
      // be plainly missing there, and the expected two or three records would not hold.
      std::filesystem::remove(t / (std::string("agents/tutor/") + f.file));
    }
  }
}

// A prompt file may hold 1 MiB; a larger one is refused before it is read
// whole. The avatar has no such bound.
TEST(ReadAgent, PromptFilesOverOneMiBAreRefused) {
  const size_t kMiB = 1u << 20;
  EXPECT_EQ(kMaxPromptBytes, kMiB);
  // The limit itself is still allowed; one byte more is the smallest refused size.
  for (size_t size : {kMiB, kMiB + 1, 4 * kMiB}) {
    SCOPED_TRACE(size);
    TempDir t;
    t.Write("tutor/avatar.webp", std::string(size, 'a'));
    t.Write("tutor/system_prompt.txt", std::string(size, 's'));
    t.Write("tutor/initial_prompt.txt", std::string(size, 'i'));
    LogCapture log;
    const AgentFiles f = Conf(t).ReadAgentFiles();
    // Checked for every size: at 4 MiB the avatar still comes back whole.
    EXPECT_EQ(f.Avater.size(), size);
    if (size <= kMiB) {
      EXPECT_EQ(f.SystemPrompt, std::string(size, 's'));
      EXPECT_EQ(f.InitialPrompt, std::string(size, 'i'));
      EXPECT_TRUE(log.Records().empty());
      continue;
    }
    // A prompt over the limit is replaced by the default as a whole; it is not cut to the first 1
    // MiB.
    EXPECT_EQ(f.SystemPrompt, "你是一个聊天机器人。你应当尽力帮助用户。");
    EXPECT_EQ(f.InitialPrompt, "你好！");
    std::vector<std::string> texts;
    for (const auto& r : log.Records()) texts.push_back(r.text);
    // Comparing the whole list also shows that the avatar, just as large, leaves no record.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Failed to load system prompt for agent 'tutor': read " + (t / "tutor/system_prompt.txt") +
                             ": file larger than 1048576 bytes",
                         "Failed to load initial prompt for agent 'tutor': read " + (t / "tutor/initial_prompt.txt") +
                             ": file larger than 1048576 bytes",
                     }));
  }
}

}  // namespace
}  // namespace brinmoor::agent
