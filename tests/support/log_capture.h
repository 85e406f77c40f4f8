// Test support: log records captured in memory. A RecordSink keeps every
// write of a logger (or of anything else that writes to a Sink); a
// LogCapture is a RecordSink put in place of the default logger's output for
// its lifetime. Writes may come from any thread.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sink.h"
#include "log/logger.h"

namespace test_support {

// One log record taken apart: "<time> <level> - [<tag>] <text>\n".
struct LogRecord {
  std::string level;      // "DBG", "INF", "WRN", "ERR"
  std::string tag_color;  // the escape sequence before the tag
  std::string tag;
  std::string text;  // without the final line feed
};

class RecordSink : public brinmoor::Sink {
 public:
  brinmoor::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
    return {};
  }

  // Every write as it came.
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Every write, joined.
  std::string Text() const {
    std::string text;
    for (const std::string& w : Writes()) text += w;
    return text;
  }
  // Occurrences of `what` in Text().
  int Count(std::string_view what) const {
    const std::string text = Text();
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Each write taken apart as one record; a write that is not a record fails the test.
  std::vector<LogRecord> Records() const {
    static const std::regex kRecord(
        R"(^\S+ \x1b\[[0-9;]+m(DBG|INF|WRN|ERR)\x1b\[0m - \[(\x1b\[[0-9;]*m)([^\x1b]*)\x1b\[0m\] ([^]*)\n$)");
    std::vector<LogRecord> out;
    for (const std::string& w : Writes()) {
      std::smatch m;
      if (!std::regex_match(w, m, kRecord)) {
        ADD_FAILURE() << "not a record: " << w;
        continue;
      }
      out.push_back({m[1], m[2], m[3], m[4]});
    }
    return out;
  }
  // Each record's text.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const LogRecord& r : Records()) out.push_back(r.text);
    return out;
  }
  // Each record without its time and colours: "ERR - [server/ai] text".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const LogRecord& r : Records()) out.push_back(r.level + " - [" + r.tag + "] " + r.text);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// The default logger writes here, from `min_level` up, until this goes.
class LogCapture final : public RecordSink {
 public:
  explicit LogCapture(brinmoor::log::LogLevel min_level = brinmoor::log::DBG)
      : saved_(brinmoor::log::DefaultLogger().Writer), level_(brinmoor::log::DefaultLogger().MinLevel) {
    brinmoor::log::DefaultLogger().Writer = this;
    brinmoor::log::DefaultLogger().MinLevel = min_level;
  }
  ~LogCapture() override {
    brinmoor::log::DefaultLogger().Writer = saved_;
    brinmoor::log::DefaultLogger().MinLevel = level_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  brinmoor::Sink* saved_;
  brinmoor::log::LogLevel level_;
};

}  // namespace test_support
