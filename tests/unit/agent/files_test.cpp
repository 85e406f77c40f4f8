// The paths of an agent's files: the same text as path::Join, whether the
// directory is clean already (the quick way) or not.
#include <gtest/gtest.h>

#include <string>

#include "agent/files.h"
#include "base/path.h"

namespace brinmoor::agent {
namespace {

TEST(AgentFilePathTest, IsTheJoinedPath) {
  const char* dirs[] = {
      "/srv/agents/tutor", "agents/tutor", "tutor", "/", ".", "..", "../agents/tutor", "../../x",
      // not clean: these take the long way, with the same result
      "", "./agents/tutor", "agents//tutor", "agents/tutor/", "agents/./tutor", "agents/../tutor", "/..",
      "/../x", "x/..", "a/b/../../..", "//srv/agents", "agents/tutor/.", "...", "a/...", ".hidden/x",
  };
  for (const char* dir : dirs) {
    for (const char* name : {"avatar.webp", "system_prompt.txt", "initial_prompt.txt"}) {
      EXPECT_EQ(AgentFilePath(dir, name), path::Join({dir, name})) << "dir '" << dir << "'";
    }
  }
}

}  // namespace
}  // namespace brinmoor::agent
