#include "log/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/ascii.h"
#include "json/encode.h"

namespace brinmoor::log {

const std::string_view LevelNames[4] = {"DBG", "INF", "WRN", "ERR"};
const std::string_view LevelColors[4] = {"\x1b[01;34m", "\x1b[01;32m", "\x1b[01;33m", "\x1b[01;31m"};

std::string Colored(LogLevel level) {
  const auto i = static_cast<size_t>(level) & 3;
  std::string s(LevelColors[i]);
  s.append(LevelNames[i]).append(kReset);
  return s;
}

Logger::Logger(Sink* writer) : Writer(writer), TimeFormat("2006-01-02T15:04:05Z07:00") {}

Tag Logger::Tag(std::string name) {
  LogColor color(kReset);
  for (const auto& [prefix, c] : TagColor) {
    if (name.starts_with(prefix)) color = c;
  }
  return log::Tag(std::move(name), std::move(color), this);
}

namespace {

// `value` (0 or more, below 10^width) as `width` digits, zero-padded.
void AppendDigits(std::string& out, int value, int width) {
  char digits[4];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

}  // namespace

std::string FormatLocalTime(std::int64_t unix_seconds, std::int32_t nanos, bool fraction) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::string out;
  const int year = tm.tm_year + 1900;
  if (year >= 0 && year <= 9999) {  // every record's time: digits by hand, not printf
    out.reserve(32);
    AppendDigits(out, year, 4);
    out += '-';
    AppendDigits(out, tm.tm_mon + 1, 2);
    out += '-';
    AppendDigits(out, tm.tm_mday, 2);
    out += 'T';
    AppendDigits(out, tm.tm_hour, 2);
    out += ':';
    AppendDigits(out, tm.tm_min, 2);
    out += ':';
    AppendDigits(out, tm.tm_sec, 2);
  } else {
    const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
    out.assign(buf, static_cast<size_t>(n));
  }
  if (fraction && nanos > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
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
  record += '\n';
  return record;
}

}  // namespace

void Tag::Write(LogLevel level, std::string_view text) const { Emit(level, text, nullptr); }

void RecordBatch::Add(std::string_view text) {
  constexpr std::size_t kWriteBytes = 64 * 1024;
  if (!Enabled()) return;
  tag_.Emit(level_, text, &buffer_);
  if (buffer_.size() >= kWriteBytes) Flush();
}

void RecordBatch::Flush() {
  if (buffer_.empty()) return;
  (void)tag_.GetLogger()->Writer->Write(buffer_);
  buffer_.clear();  // its memory kept for the next records
}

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
  const std::string level_text = colors ? Colored(level) : std::string(LevelNames[static_cast<size_t>(level) & 3]);
  const std::string tag_text = colors ? ColoredName() : Name;
  const std::string plain = colors ? std::string() : StripColors(text);
  if (!colors) text = plain;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    const std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string record = logger_->FormattedTime();
    record.reserve(record.size() + level_text.size() + tag_text.size() + piece.size() + 8);
    record.append(" ").append(level_text).append(" - [").append(tag_text).append("] ").append(piece).append("\n");
    emit(record);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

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

LogLevel ParseLogLevel(std::string_view text) {
  const std::string lower = LowerAscii(text);
  if (lower == "inf") return INF;
  if (lower == "wrn") return WRN;
  if (lower == "err") return ERR;
  return DBG;
}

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

void SetRecordForm(RecordFormat format, bool colors) {
  Logger& l = DefaultLogger();
  l.Format = format;
  l.Colors = colors;
}

}  // namespace brinmoor::log
