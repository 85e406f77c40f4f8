// The paths of an agent's files: the same text as path::Join, whether the
// directory is clean already (the quick way) or not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "agent/files.h"
#include "base/path.h"
#include "support/temp_dir.h"

namespace brinmoor::agent {
namespace {

TEST(AgentFilePath, IsTheJoinedPath) {
  const char* dirs[] = {
      "/srv/agents/tutor",
      "agents/tutor",
      "tutor",
      "/",
      ".",
      "..",
      "../agents/tutor",
      "../../x",
      // not clean: these take the long way, with the same result
      "",
      "./agents/tutor",
      "agents//tutor",
      "agents/tutor/",
      "agents/./tutor",
      "agents/../tutor",
      "/..",
      "/../x",
      "x/..",
      "a/b/../../..",
      "//srv/agents",
      "agents/tutor/.",
      "...",
      "a/...",
      ".hidden/x",
  };
  for (const char* dir : dirs) {
    for (const char* name : {"avatar.webp", "system_prompt.txt", "initial_prompt.txt"}) {
      EXPECT_EQ(AgentFilePath(dir, name), path::Join({dir, name})) << "dir '" << dir << "'";
    }
  }
}

TEST(ReadWholeFile, ReadsRegularFilesAndRefusesTheRest) {
  test_support::TempDir t;
  const std::string big(200 * 1024 + 7, 'b');  // more than one read
  t.Write("small", "hello\n");
  t.Write("big", big);
  t.Write("empty", "");
  t.Mkdir("dir");
  // A FIFO with no writer: reading it would wait for ever on the serving thread.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);

  const struct {
    const char* name;
    std::string content;  // when it reads
    std::string error;    // when it fails; "@" is the folder
  } cases[] = {
      {"small", "hello\n", ""},
      {"big", big, ""},
      {"empty", "", ""},
      {"dir", "", "read @/dir: is a directory"},
      {"fifo", "", "open @/fifo: not a regular file"},
      {"missing", "", "open @/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = ReadWholeFile(t / c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.content) << c.name;
    } else {
      std::string want = c.error;
      want.replace(want.find('@'), 1, t.path());
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

}  // namespace
}  // namespace brinmoor::agent
