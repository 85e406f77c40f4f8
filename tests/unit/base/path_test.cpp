/*
 * Holds Clean, Join and Dir to tables of literal results. The functions are given nothing but
 * strings, so the paths in the tables need not exist on disk. Join and Dir are expected to return
 * paths already in the form that Clean gives.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace brinmoor::path {
namespace {

TEST(Path, Clean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"./agents/", "agents"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"..a/.b/c..", "..a/.b/c.."},
      {"a/.../b", "a/.../b"},
      {"/a/./b/../c//", "/a/c"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Clean(in), want) << "Clean(\"" << in << "\")";
    // Cleaning must be a fixed point: a path cleaned earlier can be cleaned again without
    // changing.
    EXPECT_EQ(Clean(Clean(in)), want) << "cleaning twice: " << in;
  }
}

TEST(Path, Join) {
  EXPECT_EQ(Join({"./agents/", "tutor", "agent.json"}), "agents/tutor/agent.json");
  EXPECT_EQ(Join({"agents", "tutor", "avatar.webp"}), "agents/tutor/avatar.webp");
  EXPECT_EQ(Join({"logs/", "tutor.ndjson"}), "logs/tutor.ndjson");
  EXPECT_EQ(Join({"/var/log//", "./", "x"}), "/var/log/x");
  EXPECT_EQ(Join({"", "a", "", "b"}), "a/b");
  // A ".." in a later part climbs through the earlier ones: "a/../../b" spends one ".." on "a" and
  // keeps the other.
  EXPECT_EQ(Join({"a", "../../b"}), "../b");
  EXPECT_EQ(Join({"", "/", "a"}), "/a");
  // Empty parts are skipped, so with no part left the result is empty, unlike Clean(""), which
  // gives ".".
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({".", ""}), ".");
}

// A trailing slash ends in an empty last element, so "a/b/" gives "a/b" and not "a".
TEST(Path, Dir) {
  const std::pair<std::string, std::string> cases[] = {
      {"agents/tutor/agent.json", "agents/tutor"},
      {"./agents//tutor/agent.json", "agents/tutor"},
      {"agent.json", "."},
      {"", "."},
      {"/agent.json", "/"},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"../agent.json", ".."},
      {"a/../b/c", "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Dir(in), want) << "Dir(\"" << in << "\")";
}

}  // namespace
}  // namespace brinmoor::path
