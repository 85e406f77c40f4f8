/*
 * Turns messages into text or JSON records and writes them to the logger's sink on the calling
 * thread. Tag::Write and RecordBatch::Add both end in Emit, which either writes each record at
 * once or appends it to the batch's buffer. Record times come from a per-thread cache of the last
 * formatted second. Format and Colors are read on each Emit, while a tag's color is settled when
 * the tag is made.
 */
#include "log/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/ascii.h"
#include "json/encode.h"

namespace brinmoor::log {

// Both tables are indexed by the level's value masked with 3, so they need four entries in the
// same order; a value of 5 would read entry 1, "INF".
const std::string_view LevelNames[4] = {"DBG", "INF", "WRN", "ERR"};
const std::string_view LevelColors[4] = {"\x1b[01;34m", "\x1b[01;32m", "\x1b[01;33m", "\x1b[01;31m"};

Logger::Logger(Sink* writer) : Writer(writer), TimeFormat("2006-01-02T15:04:05Z07:00") {}

// When several prefixes match, the last one in TagColor's order wins; with no match the color is
// kReset. The tag keeps a pointer to this logger, which must outlive it.
Tag Logger::Tag(std::string name) {
  LogColor color(kReset);
  for (const auto& [prefix, c] : TagColor) {
    if (name.starts_with(prefix)) color = c;
  }
  return log::Tag(std::move(name), std::move(color), this);
}

namespace {

// The local date, time and zone of one second, as text. Records are made
// many times a second, and localtime_r with the formatting was the dearest
// part of each, so every thread keeps the second it last formatted. The
// zone's names and offset are part of the key: they change only when TZ is
// set again and tzset called.
struct LocalSecond {
  std::int64_t unix_seconds = 0;
  const char* zone_names[2] = {nullptr, nullptr};
  long zone_offset = 0;
  bool set = false;
  char date_time[64];  // "2006-01-02T15:04:05"
  std::size_t date_time_size = 0;
  char zone[32];  // "Z" or "+07:00"
  std::size_t zone_size = 0;

  // Zone names are compared by address, not by text, which keeps the test cheap enough to run for
  // every record.
  bool Holds(std::int64_t s) const {
    return set && unix_seconds == s && zone_names[0] == ::tzname[0] && zone_names[1] == ::tzname[1] &&
           zone_offset == ::timezone;
  }
};

// Fills from the right and pads with zeros: 7 in 2 digits gives "07". Needs v >= 0; digits that do
// not fit are dropped.
void PutDigits(char* p, int v, int digits) {
  for (int i = digits - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
}

void FormatSecond(LocalSecond& local, std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  // PutDigits can hold only a four-digit, non-negative year; any other goes through snprintf,
  // whose text may be longer than 19 bytes.
  if (year >= 0 && year <= 9999) {
    char* p = local.date_time;  // what "%04d-%02d-%02dT%02d:%02d:%02d" writes
    PutDigits(p, year, 4);
    p[4] = '-';
    PutDigits(p + 5, tm.tm_mon + 1, 2);
    p[7] = '-';
    PutDigits(p + 8, tm.tm_mday, 2);
    p[10] = 'T';
    PutDigits(p + 11, tm.tm_hour, 2);
    p[13] = ':';
    PutDigits(p + 14, tm.tm_min, 2);
    p[16] = ':';
    PutDigits(p + 17, tm.tm_sec, 2);
    local.date_time_size = 19;
  } else {
    const int n = std::snprintf(local.date_time, sizeof local.date_time, "%04d-%02d-%02dT%02d:%02d:%02d", year,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    local.date_time_size = static_cast<std::size_t>(n);
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    local.zone[0] = 'Z';
    local.zone_size = 1;
  } else {
    // The sign is taken off first so that the divisions work on a positive number: -12600 gives
    // '-', 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    const int n = std::snprintf(local.zone, sizeof local.zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    local.zone_size = static_cast<std::size_t>(n);
  }
  // The key as localtime_r left it: its first call in the process reads TZ.
  local.unix_seconds = unix_seconds;
  local.zone_names[0] = ::tzname[0];
  local.zone_names[1] = ::tzname[1];
  local.zone_offset = ::timezone;
  local.set = true;
}

// The reference is to this thread's single cache entry, so the next call on the same thread may
// overwrite what it shows.
const LocalSecond& LocalSecondOf(std::int64_t unix_seconds) {
  thread_local LocalSecond local;
  if (!local.Holds(unix_seconds)) FormatSecond(local, unix_seconds);
  return local;
}

// "." and the nanoseconds, trailing zeros left out.
void AppendFraction(std::string& out, std::int32_t nanos) {
  char frac[16];
  std::size_t n = 0;
  // 120000000 becomes ".120000000" and is then cut to ".12". Ten-digit values do not fit the nine
  // places and take the snprintf branch.
  if (nanos < 1'000'000'000) {
    frac[0] = '.';
    PutDigits(frac + 1, nanos, 9);
    n = 10;
  } else {
    n = static_cast<std::size_t>(std::snprintf(frac, sizeof frac, ".%09d", nanos));
  }
  while (frac[n - 1] == '0') --n;
  out.append(frac, n);
}

}  // namespace

void AppendLocalTime(std::string& out, std::int64_t unix_seconds, std::int32_t nanos, bool fraction) {
  const LocalSecond& local = LocalSecondOf(unix_seconds);
  out.append(local.date_time, local.date_time_size);
  // Zero nanoseconds must not get here: trimming would leave a bare ".".
  if (fraction && nanos > 0) AppendFraction(out, nanos);
  out.append(local.zone, local.zone_size);
}

std::string FormatLocalTime(std::int64_t unix_seconds, std::int32_t nanos, bool fraction) {
  std::string out;
  out.reserve(40);
  AppendLocalTime(out, unix_seconds, nanos, fraction);
  return out;
}

std::string Logger::FormattedTime() const {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return FormatLocalTime(secs, 0, false);
}

Logger& DefaultLogger() {
  static Logger logger(StdoutSink().get());
  return logger;
}

std::string Tag::ColoredName() const {
  std::string s = Color;
  s.append(Name).append(kReset);
  return s;
}

namespace {

// One JSON object for the whole of `text`: a multi-line message stays one
// record a pipeline can read.
std::string JsonRecord(const Logger& logger, LogLevel level, std::string_view tag, std::string_view text) {
  std::string record;
  json::ObjectWriter o(record);
  o.String("time", logger.FormattedTime());
  o.String("level", LevelNames[static_cast<size_t>(level) & 3]);
  o.String("tag", tag);
  o.String("message", StripColors(text));
  o.Close();
  // The encoder escapes line feeds inside the texts, so this is the record's only raw one.
  record += '\n';
  return record;
}

}  // namespace

void Tag::Write(LogLevel level, std::string_view text) const { Emit(level, text, nullptr); }

void RecordBatch::Add(std::string_view text) {
  constexpr std::size_t kWriteBytes = 64 * 1024;
  if (!Enabled()) return;
  tag_.Emit(level_, text, &buffer_);
  // Tested after the append, so the buffer can pass 64 KiB by the records of one text.
  if (buffer_.size() >= kWriteBytes) Flush();
}

// The write's result is dropped and the buffer cleared either way, so records of a failed write
// are not tried again.
void RecordBatch::Flush() {
  if (buffer_.empty()) return;
  (void)tag_.GetLogger()->Writer->Write(buffer_);
  buffer_.clear();  // its memory kept for the next records
}

// A null batch means one sink write per record. The level is not tested against MinLevel here.
void Tag::Emit(LogLevel level, std::string_view text, std::string* batch) const {
  const auto emit = [&](const std::string& record) {
    if (batch != nullptr) {
      batch->append(record);
    } else {
      (void)logger_->Writer->Write(record);
    }
  };
  if (logger_->Format == RecordFormat::kJson) {
    emit(JsonRecord(*logger_, level, Name, text));
    return;
  }
  const bool colors = logger_->Colors;
  const auto l = static_cast<size_t>(level) & 3;
  // Owns the stripped text that `text` views from the next line on, so it must live until the loop
  // ends.
  const std::string plain = colors ? std::string() : StripColors(text);
  if (!colors) text = plain;
  std::string record;  // one buffer for every piece
  size_t start = 0;
  // Each line gets its own record with time, level and tag. Empty text still gives one record, and
  // "a\n" gives two, the second with an empty message.
  while (true) {
    const size_t nl = text.find('\n', start);
    const std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    record = logger_->FormattedTime();
    // The 8 counts the fixed pieces: " ", " - [", "] " and the line feed.
    record.reserve(record.size() + LevelColors[l].size() + LevelNames[l].size() + Color.size() + Name.size() +
                   2 * kReset.size() + piece.size() + 8);
    record.append(" ");
    if (colors) {
      record.append(LevelColors[l]).append(LevelNames[l]).append(kReset);
    } else {
      record.append(LevelNames[l]);
    }
    record.append(" - [");
    if (colors) {
      record.append(Color).append(Name).append(kReset);
    } else {
      record.append(Name);
    }
    record.append("] ").append(piece).append("\n");
    emit(record);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// Removes only escape, "[", digits or semicolons, then "m": "\x1b[01;31mERR" gives "ERR". Other or
// unfinished sequences are copied unchanged.
std::string StripColors(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

Tag T(std::string name) { return DefaultLogger().Tag(std::move(name)); }

// Letter case is ignored; unknown or empty text gives DBG.
LogLevel ParseLogLevel(std::string_view text) {
  const std::string lower = LowerAscii(text);
  if (lower == "inf") return INF;
  if (lower == "wrn") return WRN;
  if (lower == "err") return ERR;
  return DBG;
}

// Replaces the whole color table. Tags made earlier keep their old color, so call this before
// making them.
void Setup(LogLevel level) {
  Logger& l = DefaultLogger();
  l.MinLevel = level;
  l.TagColor = {
      {"web", "\x1b[01;35m"},
      {"main", "\x1b[01;33m"},
      {"http", "\x1b[01;32m"},
      {"server", "\x1b[01;34m"},
  };
}

// Unlike Setup's colors, this also reaches tags already made. In JSON form `colors` has no effect.
void SetRecordForm(RecordFormat format, bool colors) {
  Logger& l = DefaultLogger();
  l.Format = format;
  l.Colors = colors;
}

}  // namespace brinmoor::log
