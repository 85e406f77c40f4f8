// Loading the agents directory: what loads, what is skipped, and every fault
// with its exact message. Each test builds its own small agents directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "support/temp_dir.h"

namespace brinmoor::agent {
namespace {

using test_support::TempDir;

// Builds small agents directories on disk, loads them with LoadAllAgentsFromDir or
// LoadAgentFromFile, and compares the table, or the error's text and code, with what is expected.
// Most faults are data: LoadFault writes the files and folders of a FaultCase below a fresh
// directory, loads it and compares the whole message once the real path has replaced "@". The ID
// rule is tested twice, straight through ValidAgentID and through directories named after the ID.
// One test changes the process's working directory and must set it back. The pattern here accepts
// lower-case version 4 UUIDs, whose third group starts with 4 and fourth with 8, 9, a or b.
const std::regex kUUIDv4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The ID goes in without JSON escaping, so a caller whose ID holds a character such as a line feed
// must escape it first. Def("ab") gives {"id":"ab"}, a definition that leaves every other key at
// its default.
std::string Def(std::string_view id) { return "{\"id\":\"" + std::string(id) + "\"}"; }

// Of the seven entries made under agents/, two are real directories and load. The other five are
// two plain files and three links.
TEST(LoadAllAgentsFromDir, LoadsEveryAgentDirectoryAndSkipsTheRest) {
  TempDir t;
  t.Write("agents/tutor/agent.json", R"({
    "id": "tutor", "name": "林老师", "desc": "耐心", "footer": "<i>f</i>",
    "primaryColor": "#111", "secondaryColor": "#222", "accentColor": "#333"
  })");
  t.Write("agents/bare/agent.json", Def("bare"));
  t.Write("agents/readme.txt", "not an agent");
  // A valid definition, but as the entry itself and not as agent.json in a directory: what decides
  // the skip is the kind of entry, not its content.
  t.Write("agents/plain-file", Def("plain-file"));
  // Links are skipped without being followed: one to a valid agent, one to a
  // directory that would fail the load.
  t.Write("elsewhere/linked/agent.json", Def("linked"));
  t.Symlink(t / "elsewhere/linked", "agents/linked");
  t.Mkdir("elsewhere/broken");
  t.Symlink(t / "elsewhere/broken", "agents/broken");
  t.Symlink("nowhere", "agents/dangling");

  // The needless "./" and the doubled slash must not survive into Dir: the checks below expect
  // t/agents/tutor and t/agents/bare.
  const Result<AgentTable> got = LoadAllAgentsFromDir(t / "./agents//");
  // ASSERT and not EXPECT, because the lines below read the table, which is there only when the
  // load succeeded.
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);

  const AgentConf& tutor = got->at("tutor");
  EXPECT_EQ(tutor.AgentID, "tutor");
  EXPECT_EQ(tutor.AgentName, "林老师");
  EXPECT_EQ(tutor.AgentDescription, "耐心");
  EXPECT_EQ(tutor.FooterHTML, "<i>f</i>");
  EXPECT_EQ(tutor.PrimaryColor, "#111");
  EXPECT_EQ(tutor.SecondaryColor, "#222");
  EXPECT_EQ(tutor.AccentColor, "#333");
  EXPECT_EQ(tutor.Dir, t / "agents/tutor");

  // This definition has nothing but an ID, so each value below is the built-in default for its
  // key.
  const AgentConf& bare = got->at("bare");
  EXPECT_EQ(bare.AgentName, "未名");
  EXPECT_EQ(bare.AgentDescription, "这个 Agent 没有名字");
  EXPECT_EQ(bare.FooterHTML, "");
  EXPECT_EQ(bare.PrimaryColor, "#444e8d");
  EXPECT_EQ(bare.SecondaryColor, "#9f9ff5");
  EXPECT_EQ(bare.AccentColor, "#eeaf5b");
  EXPECT_EQ(bare.Dir, t / "agents/bare");
}

TEST(LoadAllAgentsFromDir, EmptyDirectoryGivesEmptyTable) {
  TempDir t;
  t.Mkdir("agents");
  const Result<AgentTable> got = LoadAllAgentsFromDir(t / "agents");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

// The paths in messages and in Dir are the lexical join of the text given.
TEST(LoadAllAgentsFromDir, RelativeDirectoryIsJoinedLexically) {
  TempDir t;
  t.Write("agents/tutor/agent.json", Def("tutor"));
  // A directory without agent.json makes the load of the table fail, which brings a relative path
  // into an error message. "tutor" comes first in name order and is valid, so "x" is the fault
  // reported.
  t.Mkdir("agents/x");
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  // The working directory belongs to the whole process. Both loads run before it is set back, and
  // their results are checked only afterwards: a failing ASSERT returns from the test at once and
  // would otherwise leave the following tests in this directory.
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  const Result<AgentConf> conf = LoadAgentFromFile("./agents//tutor/./agent.json");
  const Result<AgentTable> table = LoadAllAgentsFromDir("./agents/");
  ASSERT_EQ(::chdir(saved), 0);

  ASSERT_TRUE(conf.ok()) << conf.error().message();
  // "./agents//tutor/./agent.json" cleans to "agents/tutor/agent.json", and Dir is that path
  // without the file name. It stays relative and is not made absolute.
  EXPECT_EQ(conf->Dir, "agents/tutor");
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().message(),
            "failed to load agent from file 'agents/x/agent.json': "
            "open agents/x/agent.json: no such file or directory");
}

struct FaultCase {
  // Also the last part of the test's name, so it must be unique among the cases and hold nothing
  // but letters, digits and underscores.
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;  // path under agents/ -> content
  std::vector<std::string> dirs;                           // empty directories under agents/
  std::string want;                                        // "@" stands for the agents directory
};

// googletest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

class LoadFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LoadFault, StopsWithTheExactMessage) {
  const FaultCase& c = GetParam();
  TempDir t;
  t.Mkdir("agents");
  for (const auto& [rel, content] : c.files) t.Write("agents/" + rel, content);
  // Made after the files. An entry may itself be called agent.json, which puts a directory where
  // the loader expects the definition.
  for (const std::string& rel : c.dirs) t.Mkdir("agents/" + rel);
  const std::string dir = t / "agents";
  const Result<AgentTable> got = LoadAllAgentsFromDir(dir);
  // The text after << is evaluated only when the assertion fails, that is when a table exists, so
  // size() is not called on an error.
  ASSERT_FALSE(got.ok()) << "loaded " << got->size() << " agents";
  std::string want = c.want;
  // Replaces every "@", since many messages name the path twice. The search starts from the
  // beginning each time, so the loop ends only because the directory's own path holds no "@".
  for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir);
  EXPECT_EQ(got.error().message(), want);
}

// Start of the message for faults met while tutor's definition itself is loaded. The check of the
// ID against the directory name comes after that and reports without this prefix.
const std::string kInDir = "failed to load agent from file '@/tutor/agent.json': ";

// HiddenDirectory shows that a leading dot does not exempt a directory.
// CapitalIdInSameNamedDirectory matches its directory and still fails, so the pattern is applied
// as well as the name check. In IdKeyInCapitals the value "tutor-" shows up in the message, which
// proves that the key "ID" was read; an ignored key would leave a random UUID there.
// FirstFaultInNameOrder writes b-bad before a-bad, yet a-bad is reported. ByteOrderOfNames relies
// on "B" (0x42) sorting before "b" (0x62), so the mismatch in B-bad is met before the broken JSON
// in b-bad.
INSTANTIATE_TEST_SUITE_P(
    Faults, LoadFault,
    ::testing::Values(
        FaultCase{"NoAgentJson", {}, {"tutor"}, kInDir + "open @/tutor/agent.json: no such file or directory"},
        FaultCase{"HiddenDirectory",
                  {{"tutor/agent.json", Def("tutor")}},
                  {".git"},
                  "failed to load agent from file '@/.git/agent.json': "
                  "open @/.git/agent.json: no such file or directory"},
        FaultCase{
            "AgentJsonIsADirectory", {}, {"tutor/agent.json"}, kInDir + "read @/tutor/agent.json: is a directory"},
        FaultCase{"EmptyFile", {{"tutor/agent.json", ""}}, {}, kInDir + "unexpected end of JSON input"},
        FaultCase{"NotJson", {{"tutor/agent.json", "id: tutor"}}, {}, kInDir + "invalid JSON: syntax error"},
        FaultCase{"ByteOrderMark",
                  {{"tutor/agent.json", "\xEF\xBB\xBF" + Def("tutor")}},
                  {},
                  kInDir + "invalid JSON: syntax error"},
        FaultCase{"TrailingText",
                  {{"tutor/agent.json", Def("tutor") + "\n}"}},
                  {},
                  kInDir + "invalid character '}' after top-level value"},
        FaultCase{"NotAnObject",
                  {{"tutor/agent.json", "[" + Def("tutor") + "]"}},
                  {},
                  kInDir + "json: cannot unmarshal array into a value of type object"},
        FaultCase{"NameIsANumber",
                  {{"tutor/agent.json", R"({"id":"tutor","name":7})"}},
                  {},
                  kInDir + "json: cannot unmarshal number into field \"name\" of type string"},
        FaultCase{"ColorIsAnObject",
                  {{"tutor/agent.json", R"({"id":"tutor","accentColor":{}})"}},
                  {},
                  kInDir + "json: cannot unmarshal object into field \"accentColor\" of type string"},
        FaultCase{"IdIsABool",
                  {{"tutor/agent.json", R"({"id":true})"}},
                  {},
                  kInDir + "json: cannot unmarshal bool into field \"id\" of type string"},
        FaultCase{"CapitalIdInSameNamedDirectory",
                  {{"Tutor/agent.json", Def("Tutor")}},
                  {},
                  "failed to load agent from file '@/Tutor/agent.json': "
                  "invalid agent ID: 'Tutor' (require pattern: '^[a-z0-9-_]{2,80}$')"},
        FaultCase{"IdNotDirectoryName",
                  {{"tutor/agent.json", Def("teacher")}},
                  {},
                  "Agent ID 'teacher' does not match directory name 'tutor'"},
        FaultCase{"IdKeyInCapitals",
                  {{"tutor/agent.json", R"({"ID":"tutor-"})"}},
                  {},
                  "Agent ID 'tutor-' does not match directory name 'tutor'"},
        FaultCase{"FirstFaultInNameOrder",
                  {{"0-good/agent.json", Def("0-good")},
                   {"b-bad/agent.json", Def("other")},
                   {"a-bad/agent.json", "{"},
                   {"c-good/agent.json", Def("c-good")}},
                  {},
                  "failed to load agent from file '@/a-bad/agent.json': unexpected end of JSON input"},
        FaultCase{"ByteOrderOfNames",
                  {{"b-bad/agent.json", "{"}, {"B-bad/agent.json", Def("xy")}},
                  {},
                  "Agent ID 'xy' does not match directory name 'B-bad'"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.label); });

TEST(LoadAllAgentsFromDir, DirectoryThatCannotBeListed) {
  TempDir t;
  t.Write("file", "");
  // Three ways a listing fails: no such path, a path that is a plain file, and an empty path,
  // which is reported as not found and not taken as the current directory.
  const struct {
    std::string dir, want;
  } cases[] = {
      {t / "missing", "failed to read agents directory '" + (t / "missing") + "': open " + (t / "missing") +
                          ": no such file or directory"},
      {t / "file",
       "failed to read agents directory '" + (t / "file") + "': open " + (t / "file") + ": not a directory"},
      {"", "failed to read agents directory '': open : no such file or directory"},
  };
  for (const auto& c : cases) {
    const Result<AgentTable> got = LoadAllAgentsFromDir(c.dir);
    ASSERT_FALSE(got.ok()) << c.dir;
    EXPECT_EQ(got.error().message(), c.want);
    // The case with the plain file is the only one whose path ends in "file", so it alone expects
    // ENOTDIR. The code must stay the system's errno although the message has been given a prefix.
    EXPECT_EQ(got.error().code(), c.dir.ends_with("file") ? ENOTDIR : ENOENT);
  }
}

// A definition file is read only when it resolves to a regular file inside
// the agents directory; links inside it keep working.
TEST(LoadAllAgentsFromDir, DefinitionFilesMustBeRegularFilesInsideTheDirectory) {
  TempDir t;
  t.Write("agents/tutor/conf/agent.json", Def("tutor"));
  t.Write("outside/agent.json", Def("tutor"));
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here. A loader
  // that opened it that way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((t / "agents/tutor/fifo").c_str(), 0644), 0);
  // Each case runs again with the agents directory named through this link. "Inside" then has to
  // be judged on resolved paths: the absolute target t/agents/tutor/conf/agent.json does not start
  // with t/release, yet it must load.
  t.Symlink(t / "agents", "release");
  // Both "@" become the directory as the caller named it, so under "release" the message shows the
  // release path and not the resolved one.
  const std::string refused = "failed to load agent from file '@/tutor/agent.json': open @/tutor/agent.json: ";
  // Relative targets count from agents/tutor, so "../../outside/agent.json" leads to
  // outside/agent.json beside the agents directory. A target that does not exist is reported as
  // not found, not as outside.
  const struct {
    std::string target;  // of agents/tutor/agent.json
    std::string want;    // the error; "" when it loads
  } cases[] = {
      {"conf/agent.json", ""},
      {t / "agents/tutor/conf/agent.json", ""},
      {t / "outside/agent.json", refused + "outside the agents directory"},
      {"../../outside/agent.json", refused + "outside the agents directory"},
      {"/proc/self/environ", refused + "outside the agents directory"},
      {"fifo", refused + "not a regular file"},
      {"missing", refused + "no such file or directory"},
  };
  for (const auto& c : cases) {
    // Removes the link and not what it points to. In the first round there is nothing to remove,
    // which this overload reports by returning false, not by throwing.
    std::filesystem::remove(t / "agents/tutor/agent.json");
    t.Symlink(c.target, "agents/tutor/agent.json");
    for (const std::string& dir : {t / "agents", t / "release"}) {
      SCOPED_TRACE(c.target + " from " + dir);
      const Result<AgentTable> got = LoadAllAgentsFromDir(dir);
      if (c.want.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->size(), 1u);
        continue;
      }
      ASSERT_FALSE(got.ok());
      std::string want = c.want;
      for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir);
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

// The definition's path in an error is the cleaned join of the folder as
// given, the entry's name and "agent.json", however the folder is spelled.
TEST(LoadAllAgentsFromDir, DefinitionPathIsTheCleanedJoin) {
  TempDir t;
  // Cut-off JSON, so that the load fails and the message shows the path.
  t.Write("agents/tutor/agent.json", "{");
  const std::string want =
      "failed to load agent from file '" + (t / "agents/tutor/agent.json") + "': unexpected end of JSON input";
  // None of these spellings passes through a link, so cleaning the text and asking the file system
  // lead to the same folder, and one expected message serves all four.
  for (const std::string& dir : {t / "agents", t / "agents/", t.path() + "//agents/./", t / "agents/../agents"}) {
    const Result<AgentTable> got = LoadAllAgentsFromDir(dir);
    ASSERT_FALSE(got.ok()) << dir;
    EXPECT_EQ(got.error().message(), want) << dir;
  }
}

// A folder named through a link and then "..": its entries are those the
// file system finds there, but each definition's path is the joined text,
// which names another folder, and what lies outside the folder as it
// resolves is refused; never read from the resolved folder instead.
TEST(LoadAllAgentsFromDir, FolderNamedThroughALinkAndDotDotIsTheOneItResolvesTo) {
  TempDir t;
  t.Write("elsewhere/agents/tutor/agent.json", Def("tutor"));
  t.Mkdir("elsewhere/sub");
  // Both folders hold a valid definition of "tutor", so a load that read either one would succeed
  // and the test would notice.
  t.Write("agents/tutor/agent.json", Def("tutor"));
  t.Symlink(t / "elsewhere/sub", "link");
  const std::string dir = t / "link/../agents";  // elsewhere/agents to the file system
  const Result<AgentTable> got = LoadAllAgentsFromDir(dir);
  ASSERT_FALSE(got.ok());
  // The file system resolves link to elsewhere/sub and ".." to elsewhere, so the entries come from
  // elsewhere/agents. Cleaning the text drops "link/.." instead and gives
  // t/agents/tutor/agent.json, which lies outside elsewhere/agents and is refused.
  const std::string file = t / "agents/tutor/agent.json";
  EXPECT_EQ(got.error().message(),
            "failed to load agent from file '" + file + "': open " + file + ": outside the agents directory");
}

// Without "id" (or with a null document) the random default ID stays, passes
// the rule and then fails the directory-name check; it is new at every load.
TEST(LoadAllAgentsFromDir, MissingIdNamesAFreshRandomUUID) {
  for (const std::string content : {R"({"name":"n"})", "null", R"({"id":null})"}) {
    TempDir t;
    t.Write("agents/tutor/agent.json", content);
    std::vector<std::string> ids;
    // Two loads of the same unchanged file, so a difference between the two IDs can only come from
    // the loader.
    for (int i = 0; i < 2; ++i) {
      const Result<AgentTable> got = LoadAllAgentsFromDir(t / "agents");
      ASSERT_FALSE(got.ok()) << content;
      std::smatch m;
      // Kept in a variable because the match results point into this string; they would dangle if
      // it were a temporary.
      const std::string msg = got.error().message();
      ASSERT_TRUE(std::regex_match(msg, m, std::regex("Agent ID '(.*)' does not match directory name 'tutor'"))) << msg;
      EXPECT_TRUE(std::regex_match(m[1].str(), kUUIDv4)) << m[1];
      ids.push_back(m[1]);
    }
    EXPECT_NE(ids[0], ids[1]);
  }
}

// Shared by the two tests below: the ID, and whether the rule accepts it.
struct IDCase {
  std::string id;
  bool valid;
};

TEST(AgentID, RuleEdges) {
  // Lengths 2 and 80 pass, 1 and 81 fail; 79 nines and a hyphen make exactly 80. The line-feed
  // cases matter because "$" in some regex dialects also matches before a final line feed. The NUL
  // case gives its length, since the literal alone would end at the NUL and test just "a".
  const IDCase cases[] = {
      {"ab", true},
      {"a-", true},
      {"__", true},
      {"0123456789-_abcdefghijklmnopqrstuvwxyz", true},
      {std::string(80, 'z'), true},
      {std::string(79, '9') + "-", true},
      {"", false},
      {"a", false},
      {std::string(81, 'a'), false},
      {"Ab", false},
      {"a b", false},
      {"a.b", false},
      {"ab\n", false},
      {"\nab", false},
      {"é1", false},
      {"ab\xC3", false},
      {"a/b", false},
      {"a+b", false},
      {std::string("a\0b", 3), false},
  };
  for (const IDCase& c : cases) EXPECT_EQ(ValidAgentID(c.id), c.valid) << "'" << c.id << "'";
}

// Each ID in a directory of its own name: the rule decides whether it loads.
TEST(AgentID, LoadedThroughTheDirectory) {
  // Leaves out the IDs with "/" or NUL tested above, because a directory name can hold neither.
  const IDCase cases[] = {
      {"ab", true},       {std::string(80, 'a'), true},
      {"a", false},       {std::string(81, 'a'), false},
      {"tUtor", false},   {"tu tor", false},
      {"tu.tor", false},  {"tütor", false},
      {"tutor\n", false},
  };
  for (const IDCase& c : cases) {
    TempDir t;
    std::string escaped = c.id;
    // A raw line feed is not allowed inside a JSON string and would fail as a syntax error before
    // the ID rule is reached. The last byte is therefore swapped for a backslash and "n", while
    // the directory's name keeps the real line feed.
    if (escaped.ends_with('\n')) escaped.replace(escaped.size() - 1, 1, "\\n");
    t.Write("agents/" + c.id + "/agent.json", Def(escaped));
    const Result<AgentTable> got = LoadAllAgentsFromDir(t / "agents");
    if (c.valid) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->count(c.id), 1u);
      continue;
    }
    ASSERT_FALSE(got.ok()) << "'" << c.id << "' loaded";
    const std::string file = t / "agents/" + c.id + "/agent.json";
    // The message quotes the decoded ID unescaped, so for the last case it contains a real line
    // feed.
    EXPECT_EQ(got.error().message(), "failed to load agent from file '" + file + "': invalid agent ID: '" + c.id +
                                         "' (require pattern: '^[a-z0-9-_]{2,80}$')");
  }
}

// The ID is "tutor" in every case, so a case states only the name and the primary colour it
// expects.
struct DecodeCase {
  const char* label;
  std::string content;
  std::string want_name;
  std::string want_color;
};

// The definition file's keys, read with the standard decoder's rules.
TEST(LoadAgentFromFile, DecodingRules) {
  // "Dir" is not a key of the definition, so "/etc" has no effect and Dir still follows from the
  // file's path; the "name" nested in "extra" does not count as the agent's. "name" and "Name" are
  // one key, and the later value "b" wins. The stray byte 0xFF becomes U+FFFD instead of failing
  // the load.
  const DecodeCase cases[] = {
      {"CapitalKeys", R"({"ID":"tutor","NAME":"N","PRIMARYCOLOR":"#abc"})", "N", "#abc"},
      {"UnknownKeysAndDirIgnored", R"({"id":"tutor","Dir":"/etc","extra":[1,{"name":"x"}]})", "未名", "#444e8d"},
      {"NullKeepsDefault", R"({"id":"tutor","name":null,"primaryColor":null})", "未名", "#444e8d"},
      {"RepeatedKeyLaterWins", R"({"id":"tutor","name":"a","Name":"b"})", "b", "#444e8d"},
      {"ColorsNotValidated", R"({"id":"tutor","primaryColor":"red; }</style>"})", "未名", "red; }</style>"},
      {"InvalidUtf8Replaced", "{\"id\":\"tutor\",\"name\":\"a\xFF\"}", "a\uFFFD", "#444e8d"},
      {"WhiteSpaceAround", " \r\n\t{\"id\":\"tutor\"}\n\n", "未名", "#444e8d"},
  };
  for (const DecodeCase& c : cases) {
    TempDir t;
    t.Write("tutor/agent.json", c.content);
    const Result<AgentConf> got = LoadAgentFromFile(t / "tutor/agent.json");
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
    EXPECT_EQ(got->AgentID, "tutor") << c.label;
    EXPECT_EQ(got->AgentName, c.want_name) << c.label;
    EXPECT_EQ(got->PrimaryColor, c.want_color) << c.label;
    EXPECT_EQ(got->Dir, t / "tutor") << c.label;
  }
}

TEST(LoadAgentFromFile, FileSystemErrorUnchanged) {
  TempDir t;
  const Result<AgentConf> got = LoadAgentFromFile(t / "none/agent.json");
  ASSERT_FALSE(got.ok());
  // Called directly, the function returns the bare file system error. The prefix "failed to load
  // agent from file" is seen only on loads through the directory.
  EXPECT_EQ(got.error().message(), "open " + (t / "none/agent.json") + ": no such file or directory");
  EXPECT_EQ(got.error().code(), ENOENT);
}

}  // namespace
}  // namespace brinmoor::agent
