// The tagged logger: every subsystem writes through a named Tag of the
// process-wide DefaultLogger, at one of four levels; each record is one
// coloured text line "<time> <LEVEL> - [<tag>] <text>\n" handed to the
// logger's Sink in a single write (a RecordBatch hands several whole records
// in one). For a log pipeline, the logger may write text without colour
// codes, or one JSON object per call instead:
// {"time":...,"level":...,"tag":...,"message":...}.
//
// Threads: Logf may be called from any thread and takes no lock. Setup and
// the fields of Logger are written only on the start-up thread, before any
// other thread exists, and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/sink.h"

namespace brinmoor::log {

enum class LogLevel : std::uint8_t { DBG = 0, INF = 1, WRN = 2, ERR = 3 };
inline constexpr LogLevel DBG = LogLevel::DBG;
inline constexpr LogLevel INF = LogLevel::INF;
inline constexpr LogLevel WRN = LogLevel::WRN;
inline constexpr LogLevel ERR = LogLevel::ERR;

using LogColor = std::string;
inline constexpr std::string_view kReset = "\x1b[0m";

extern const std::string_view LevelNames[4];
extern const std::string_view LevelColors[4];

// How records are written: today's coloured text lines, or JSON.
enum class RecordFormat : std::uint8_t { kText, kJson };

class Tag;

class Logger {
 public:
  explicit Logger(Sink* writer);  // New: RFC 3339 time, no tag colours, INF

  // A new tag with this logger; its colour is fixed now, by the prefix rule.
  class Tag Tag(std::string name);

  // The current local time as RFC 3339 to the second ("Z" at UTC).
  std::string FormattedTime() const;

  Sink* Writer;  // takes each record whole; its failures are ignored (the record is lost)
  std::string TimeFormat;
  std::map<std::string, LogColor> TagColor;
  LogLevel MinLevel = INF;
  RecordFormat Format = RecordFormat::kText;
  // False: no colour codes in text records (nor inside their text, such as
  // the access line's status). JSON records never carry any.
  bool Colors = true;
};

// The process-wide logger on standard output; exists before main runs.
Logger& DefaultLogger();

class Tag {
 public:
  Tag(std::string name, LogColor color, Logger* logger)
      : Name(std::move(name)), Color(std::move(color)), logger_(logger) {}

  template <class... Args>
  void Logf(LogLevel level, std::string_view tmpl, const Args&... args) const {
    if (level < logger_->MinLevel) return;  // neither formatted nor split
    Write(level, Sprintf(tmpl, args...));
  }
  // A record of `text` as it is, not a template: Logf(level, "%s", text)
  // without the formatting.
  void Log(LogLevel level, std::string_view text) const {
    if (level < logger_->MinLevel) return;
    Write(level, text);
  }
  template <class... Args>
  void Dbgf(std::string_view tmpl, const Args&... args) const {
    Logf(DBG, tmpl, args...);
  }
  template <class... Args>
  void Inff(std::string_view tmpl, const Args&... args) const {
    Logf(INF, tmpl, args...);
  }
  template <class... Args>
  void Wrnf(std::string_view tmpl, const Args&... args) const {
    Logf(WRN, tmpl, args...);
  }
  template <class... Args>
  void Errf(std::string_view tmpl, const Args&... args) const {
    Logf(ERR, tmpl, args...);
  }

  // Color, Name, then the reset sequence.
  std::string ColoredName() const;
  Logger* GetLogger() const { return logger_; }

  std::string Name;
  LogColor Color;

 private:
  friend class RecordBatch;

  // Splits `text` at line feeds and writes one record per piece.
  void Write(LogLevel level, std::string_view text) const;
  // The records of `text` as Write makes them: written one by one, or
  // appended to `batch` when it is given.
  void Emit(LogLevel level, std::string_view text, std::string* batch) const;
  Logger* logger_;  // not owned
};

// Records of one tag and level written together: Add makes the records
// that Logf(level, "%s", text) would, and they reach the sink in writes of
// about 64 KiB, the rest when the batch goes; many records, few system
// calls, and a buffer that is used again rather than grown. One thread.
class RecordBatch {
 public:
  RecordBatch(const Tag& tag, LogLevel level) : tag_(tag), level_(level) {}
  ~RecordBatch() { Flush(); }
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;

  // False below the logger's level: Add would write nothing.
  bool Enabled() const { return level_ >= tag_.GetLogger()->MinLevel; }
  void Add(std::string_view text);
  // Hands what the batch holds to the sink.
  void Flush();

 private:
  const Tag& tag_;
  LogLevel level_;
  std::string buffer_;
};

// A tag of DefaultLogger.
Tag T(std::string name);

// "dbg", "inf", "wrn", "err" in any letter case; anything else gives DBG.
LogLevel ParseLogLevel(std::string_view text);

// Sets DefaultLogger's MinLevel and installs the tag-colour table.
void Setup(LogLevel level);

// Sets how DefaultLogger writes its records; before any other thread exists.
void SetRecordForm(RecordFormat format, bool colors);

// `text` without its colour codes (ESC "[" digits and ";" then "m").
std::string StripColors(std::string_view text);

// RFC 3339 text of a point in local time, with the nanoseconds as a
// fraction of the second when `fraction` (trailing zeros trimmed, as the
// audit record wants). Each thread keeps the text of the last second it
// formatted.
std::string FormatLocalTime(std::int64_t unix_seconds, std::int32_t nanos, bool fraction);
// FormatLocalTime, appended to `out`.
void AppendLocalTime(std::string& out, std::int64_t unix_seconds, std::int32_t nanos, bool fraction);

}  // namespace brinmoor::log
