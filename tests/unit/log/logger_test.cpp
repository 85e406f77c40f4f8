#include "log/logger.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_tz.h"

namespace brinmoor::log {
namespace {

using CaptureSink = test_support::RecordSink;
using test_support::ScopedTZ;

const std::regex kTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}) )");

// The record without its leading time text.
std::string Body(const std::string& record) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(record, m, kTime)) << record;
  return record.substr(m.length());
}

TEST(Logger, RecordBytes) {
  CaptureSink sink;
  Logger logger(&sink);
  logger.TagColor = {{"main", "\x1b[01;33m"}};
  logger.Tag("main").Inff("Starting server on %s", ":7120");
  ASSERT_EQ(sink.Writes().size(), 1u);
  EXPECT_EQ(Body(sink.Writes()[0]), "\x1b[01;32mINF\x1b[0m - [\x1b[01;33mmain\x1b[0m] Starting server on :7120\n");
}

TEST(Logger, OneRecordPerLine) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"a\nb", {"a", "b"}}, {"a\n", {"a", ""}}, {"", {""}}, {"\n\n", {"", "", ""}}, {"x\r\ny", {"x\r", "y"}},
  };
  for (const Case& c : cases) {
    CaptureSink sink;
    Logger logger(&sink);
    logger.Tag("t").Errf("%s", c.text);
    ASSERT_EQ(sink.Writes().size(), c.pieces.size()) << c.text;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(Body(sink.Writes()[i]), "\x1b[01;31mERR\x1b[0m - [\x1b[0mt\x1b[0m] " + c.pieces[i] + "\n");
    }
  }
}

// Records written together are the records that one call per text writes,
// in every form, in writes of whole records of about 64 KiB; below the
// level there is none.
TEST(Logger, RecordBatchWritesTheSameRecordsTogether) {
  const std::vector<std::string> texts = {"Loaded 2 agents:", "  - a: \x1b[01;32mA\x1b[0m", "two\nlines", ""};
  const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))");
  const auto joined = [&](const CaptureSink& sink) {
    std::string all;
    for (const std::string& w : sink.Writes()) all += w;
    return std::regex_replace(all, time, "TIME");
  };
  const struct {
    const char* label;
    RecordFormat format;
    bool colors;
  } forms[] = {
      {"text", RecordFormat::kText, true}, {"plain", RecordFormat::kText, false}, {"json", RecordFormat::kJson, true}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.label);
    CaptureSink each_sink, one_sink;
    Logger each(&each_sink), one(&one_sink);
    for (Logger* l : {&each, &one}) {
      l->TagColor = {{"server", "\x1b[01;34m"}};
      l->Format = f.format;
      l->Colors = f.colors;
    }
    const Tag each_tag = each.Tag("server");
    const Tag one_tag = one.Tag("server");
    for (int round = 0; round < 2000; ++round) {
      for (const std::string& text : texts) each_tag.Inff("%s", text);
    }
    {
      RecordBatch batch(one_tag, INF);
      for (int round = 0; round < 2000; ++round) {
        for (const std::string& text : texts) batch.Add(text);
      }
    }
    const std::vector<std::string> writes = one_sink.Writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_LT(writes.size(), each_sink.Writes().size() / 100);
    for (const std::string& w : writes) {
      EXPECT_TRUE(w.ends_with('\n'));
      EXPECT_LT(w.size(), 2 * 64 * 1024u);
    }
    EXPECT_EQ(joined(one_sink), joined(each_sink));

    one.MinLevel = WRN;
    {
      RecordBatch batch(one_tag, INF);
      EXPECT_FALSE(batch.Enabled());
      batch.Add("dropped");
    }
    EXPECT_EQ(one_sink.Writes().size(), writes.size());
  }
}

TEST(Logger, LevelFilterDropsWithoutFormatting) {
  struct Probe {
    int* formatted;
    void Format(std::string& out, bool) const {
      ++*formatted;
      out += "probe";
    }
  };
  CaptureSink sink;
  Logger logger(&sink);
  logger.MinLevel = WRN;
  int formatted = 0;
  Probe probe{&formatted};
  Tag tag = logger.Tag("t");
  tag.Dbgf("%v", probe);
  tag.Inff("%v", probe);
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(sink.Writes().empty());
  tag.Wrnf("%v", probe);
  tag.Errf("%v", probe);
  EXPECT_EQ(formatted, 2);
  ASSERT_EQ(sink.Writes().size(), 2u);
  EXPECT_EQ(Body(sink.Writes()[0]), "\x1b[01;33mWRN\x1b[0m - [\x1b[0mt\x1b[0m] probe\n");
}

TEST(Logger, TagColourByPrefixFixedWhenMade) {
  CaptureSink sink;
  Logger logger(&sink);
  Tag before = logger.Tag("server");
  logger.TagColor = {
      {"web", "\x1b[01;35m"}, {"main", "\x1b[01;33m"}, {"http", "\x1b[01;32m"}, {"server", "\x1b[01;34m"}};
  const std::pair<std::string, std::string> cases[] = {
      {"main", "\x1b[01;33m"},    {"web", "\x1b[01;35m"}, {"http", "\x1b[01;32m"}, {"server/ai", "\x1b[01;34m"},
      {"serverX", "\x1b[01;34m"}, {"Server", "\x1b[0m"},  {"agent", "\x1b[0m"},    {"log", "\x1b[0m"},
  };
  for (const auto& [name, color] : cases) {
    EXPECT_EQ(logger.Tag(name).ColoredName(), color + name + "\x1b[0m") << name;
  }
  EXPECT_EQ(before.ColoredName(), "\x1b[0mserver\x1b[0m");
}

TEST(Logger, TimeTextInLocalZone) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // 2025-01-21 11:13:29 UTC
  const Case cases[] = {
      {"UTC", "2025-01-21T11:13:29Z"},
      {"Asia/Kolkata", "2025-01-21T16:43:29+05:30"},
      {"<+0530>-5:30", "2025-01-21T16:43:29+05:30"},
      {"<-03>3", "2025-01-21T08:13:29-03:00"},
  };
  for (const Case& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatLocalTime(1737458009, 0, false), c.want) << c.tz;
  }
  ScopedTZ tz("UTC");
  EXPECT_EQ(FormatLocalTime(1737458009, 120000000, true), "2025-01-21T11:13:29.12Z");
  EXPECT_EQ(FormatLocalTime(1737458009, 5, true), "2025-01-21T11:13:29.000000005Z");
  EXPECT_EQ(FormatLocalTime(1737458009, 0, true), "2025-01-21T11:13:29Z");
  CaptureSink sink;
  Logger logger(&sink);
  EXPECT_TRUE(std::regex_match(logger.FormattedTime(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// Times formatted one after another, as records make them: each second and
// each zone gets its own text, whichever came before it.
TEST(Logger, TimeTextOfSuccessiveSeconds) {
  struct Case {
    const char* tz;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    bool fraction;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", 1737458009, 0, false, "2025-01-21T11:13:29Z"},
      {"UTC", 1737458009, 999999999, true, "2025-01-21T11:13:29.999999999Z"},
      {"UTC", 1737458010, 100, true, "2025-01-21T11:13:30.0000001Z"},
      {"UTC", 1737458009, 0, true, "2025-01-21T11:13:29Z"},
      {"UTC", -1, 500000000, true, "1969-12-31T23:59:59.5Z"},
      {"UTC", -62135596800, 0, false, "0001-01-01T00:00:00Z"},
      {"UTC", 253402300800, 0, false, "10000-01-01T00:00:00Z"},
      {"UTC", -62198755200, 0, false, "-001-01-01T00:00:00Z"},
      {"<+0530>-5:30", 1737458009, 0, false, "2025-01-21T16:43:29+05:30"},
      {"America/New_York", 1741503599, 0, false, "2025-03-09T01:59:59-05:00"},
      {"America/New_York", 1741503600, 0, false, "2025-03-09T03:00:00-04:00"},
      {"America/New_York", 1741503599, 10, true, "2025-03-09T01:59:59.00000001-05:00"},
      {"UTC", 1741503599, 0, false, "2025-03-09T06:59:59Z"},
  };
  for (const Case& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatLocalTime(c.unix_seconds, c.nanos, c.fraction), c.want) << c.tz << " " << c.unix_seconds;
  }
}

// Every field zero-padded to its width, and years of more digits kept whole.
TEST(Logger, TimeTextPadsEveryField) {
  ScopedTZ tz("UTC");
  const std::pair<std::int64_t, std::string> cases[] = {
      {981173106, "2001-02-03T04:05:06Z"},    {1767225599, "2025-12-31T23:59:59Z"},    {0, "1970-01-01T00:00:00Z"},
      {-30641760000, "0999-01-01T00:00:00Z"}, {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(FormatLocalTime(seconds, 0, false), want) << seconds;
}

TEST(Logger, ParseLogLevel) {
  const std::pair<std::string, LogLevel> cases[] = {
      {"dbg", DBG}, {"inf", INF},  {"INF", INF},  {"wrn", WRN}, {"WRN", WRN},   {"Wrn", WRN},
      {"err", ERR}, {"warn", DBG}, {"info", DBG}, {"", DBG},    {"error", DBG},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(ParseLogLevel(text), level) << text;
}

TEST(Logger, SetupInstallsLevelAndColours) {
  Logger& l = DefaultLogger();
  const Logger saved = l;
  log::Setup(ERR);
  EXPECT_EQ(l.MinLevel, ERR);
  EXPECT_EQ(T("main").Color, "\x1b[01;33m");
  EXPECT_EQ(T("server/tmpl").Color, "\x1b[01;34m");
  EXPECT_EQ(T("agent").Color, "\x1b[0m");
  l = saved;
}

TEST(Format, Verbs) {
  struct Usage {
    int a, b;
    void Format(std::string& out, bool plus) const {
      out += plus ? "{A:" + std::to_string(a) + " B:" + std::to_string(b) + "}"
                  : "{" + std::to_string(a) + " " + std::to_string(b) + "}";
    }
  };
  Usage u{12, 0};
  EXPECT_EQ(Sprintf("usage: %+v", &u), "usage: &{A:12 B:0}");
  EXPECT_EQ(Sprintf("%v", u), "{12 0}");
  EXPECT_EQ(Sprintf("[%-15s]", "127.0.0.1"), "[127.0.0.1      ]");
  EXPECT_EQ(Sprintf("[%-6s]", "DELETE!"), "[DELETE!]");
  EXPECT_EQ(Sprintf("Error #%02d: %s", 3, "x"), "Error #03: x");
  EXPECT_EQ(Sprintf("%d%%", 50), "50%");
  EXPECT_EQ(Sprintf("%q", "a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(Sprintf("%s %s", "only"), "only %!s(MISSING)");
  const std::string hostile = "%s%d%n";
  EXPECT_EQ(Sprintf("%s", hostile), "%s%d%n");
  Error inner("no such file or directory");
  Error outer = Errorf("failed to load agent from file '%s': %w", "a/agent.json", inner);
  EXPECT_EQ(outer.message(), "failed to load agent from file 'a/agent.json': no such file or directory");
  EXPECT_EQ(outer.cause().message(), "no such file or directory");
  EXPECT_EQ(Sprintf("%v", outer), outer.message());
}

}  // namespace
}  // namespace brinmoor::log

namespace brinmoor::log {
namespace {

// Records for a log pipeline: JSON objects that parse and keep level, tag and
// text (colour codes of the text dropped, lines kept together), or text
// records without colour codes.
TEST(Logger, JsonAndColourlessRecords) {
  const struct {
    LogLevel level;
    std::string tag;
    std::string text;
    std::string plain;  // the text without colour codes
  } cases[] = {
      {DBG, "main", "Starting server on :7120", "Starting server on :7120"},
      {WRN, "server/ai", "quote \" and <tag> and \\", "quote \" and <tag> and \\"},
      {ERR, "http", "127.0.0.1 \x1b[01;32m200\x1b[0m GET /", "127.0.0.1 200 GET /"},
      {INF, "web", "two\nlines", "two\nlines"},
  };
  for (const auto& c : cases) {
    CaptureSink json_sink;
    Logger json_logger(&json_sink);
    json_logger.MinLevel = DBG;
    json_logger.TagColor = {{"main", "\x1b[01;33m"}};
    json_logger.Format = RecordFormat::kJson;
    json_logger.Tag(c.tag).Logf(c.level, "%s", c.text);
    ASSERT_EQ(json_sink.Writes().size(), 1u) << c.text;
    const std::string record = json_sink.Writes()[0];
    ASSERT_TRUE(record.ends_with("}\n")) << record;
    EXPECT_EQ(record.find('\x1b'), std::string::npos) << record;
    const boost::json::object o = boost::json::parse(record).as_object();
    EXPECT_EQ(o.size(), 4u);
    EXPECT_TRUE(std::regex_match(std::string(o.at("time").as_string()),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))")));
    EXPECT_EQ(o.at("level").as_string(), LevelNames[static_cast<int>(c.level)]);
    EXPECT_EQ(o.at("tag").as_string(), c.tag);
    EXPECT_EQ(o.at("message").as_string(), c.plain);

    CaptureSink text_sink;
    Logger text_logger(&text_sink);
    text_logger.MinLevel = DBG;
    text_logger.TagColor = {{"main", "\x1b[01;33m"}};
    text_logger.Colors = false;
    text_logger.Tag(c.tag).Logf(c.level, "%s", c.text);
    std::string joined;
    for (const std::string& w : text_sink.Writes()) {
      EXPECT_EQ(w.find('\x1b'), std::string::npos) << w;
      const std::string body = Body(w);
      const std::string head = std::string(LevelNames[static_cast<int>(c.level)]) + " - [" + c.tag + "] ";
      ASSERT_TRUE(body.starts_with(head)) << body;
      joined += body.substr(head.size());
    }
    std::string expected = c.plain + "\n";
    EXPECT_EQ(joined, expected);
  }
}

}  // namespace
}  // namespace brinmoor::log
