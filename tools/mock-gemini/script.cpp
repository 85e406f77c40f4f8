/*
 * Turns the words of a scripted reply into a Script, and finds such words in the text of a turn.
 * FindDirective collects what follows "#mock" on its lines; ParseScript takes words of that form,
 * splits them at blanks and applies them from left to right to a Script that starts with its
 * defaults. The first bad word ends the parse with an error, so a half-filled Script is not handed
 * out. Rules that span several words are checked after the last one. No state is kept between
 * calls.
 */
#include "script.h"

#include <charconv>
#include <limits>
#include <vector>

#include "base/format.h"

namespace mock_gemini {

using brinmoor::Errorf;
using brinmoor::Result;

namespace {

constexpr int kDefaultGapMs = 5;  // drip and split without a value

// The views point into `s`, whose characters must outlive the result. Runs of blanks give no empty
// words. Only space and tab separate, so a line feed would stay inside a word.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Takes the whole of `s` or fails: "12x", "+12" and a value too large for T are all refused. After
// "12x" `out` already holds 12, so it means nothing on failure.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

brinmoor::Error NeedNumber(std::string_view key, std::string_view value) {
  return Errorf("directive %s needs a number, got %q", key, value);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsEnumName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Applies one word to the script; an error for a word it does not know.
brinmoor::Error Apply(Script& s, std::string_view word) {
  // Cuts at the first '=' only, so "text=a=b" has the value "a=b". Without one, `eq` is npos and
  // the whole word is the key.
  std::size_t eq = word.find('=');
  std::string_view key = word.substr(0, eq);
  // Tells "drip" from "drip=": the value is empty in both, but the first takes the default gap and
  // the second is a bad number.
  bool has_value = eq != std::string_view::npos;
  std::string_view value = has_value ? word.substr(eq + 1) : std::string_view();

  // Writes straight into the field, so a number below `min` is already stored when the error goes
  // back. That is why ParseScript gives up the Script on an error.
  auto number = [&](int& out, int min) -> brinmoor::Error {
    if (!has_value || !ParseNumber(value, out) || out < min) return NeedNumber(key, value);
    return {};
  };
  auto flag = [&](bool& out) -> brinmoor::Error {
    if (has_value) return Errorf("directive %s takes no value", key);
    out = true;
    return {};
  };
  // A bare "drip" gives 5 ms. "drip=0" gives 0, which still switches dripping on, as the field's
  // "off" is -1.
  auto gap = [&](int& out) -> brinmoor::Error {
    if (!has_value) {
      out = kDefaultGapMs;
      return {};
    }
    return number(out, 0);
  };

  if (key == "chunks") {
    // Parsed into a local first, because `number` needs an int to write to and the optional must
    // stay empty until the value is good.
    int n = 0;
    if (auto err = number(n, 1)) return err;
    s.chunks = n;
    return {};
  }
  if (key == "parts") return number(s.parts, 1);
  if (key == "text") {
    if (!has_value) return Errorf("directive text needs a value");
    s.text = PercentDecode(value);
    return {};
  }
  if (key == "bigevent") {
    // The field is a size_t, which `number` does not take. For an unsigned type from_chars refuses
    // a minus sign, so only zero needs a test of its own.
    std::size_t n = 0;
    if (!has_value || !ParseNumber(value, n) || n == 0) return NeedNumber(key, value);
    s.bigevent = n;
    return {};
  }
  if (key == "events") {
    int n = 0;
    if (auto err = number(n, 1)) return err;
    s.events = n;
    return {};
  }
  // Both names set one field and the later word wins: "delay=10 interval=20" leaves 20.
  if (key == "delay" || key == "interval") return number(s.delay_ms, 0);
  if (key == "firstdelay") return number(s.firstdelay_ms, 0);
  if (key == "stall") return number(s.stall_ms, 0);
  if (key == "drip") return gap(s.drip_ms);
  if (key == "split") return gap(s.split_ms);
  if (key == "status") {
    if (auto err = number(s.status, 200)) return err;
    if (s.status > 599) return Errorf("directive status needs a status from 200 to 599, got %q", value);
    return {};
  }
  if (key == "interim") {
    // A repeated word replaces the list instead of adding to it.
    s.interim.clear();
    // For "100,103" the first round takes "100" and drops four characters, the second takes "103",
    // which is all of `rest`, and stops. A trailing comma leaves an empty code, which is an error.
    // Without a value the loop does not run and the empty list is refused below.
    for (std::string_view rest = value; has_value;) {
      const std::string_view code = rest.substr(0, rest.find(','));
      int n = 0;
      if (!ParseNumber(code, n) || n < 100 || n > 199) {
        return Errorf("directive interim needs 1xx statuses separated by commas, got %q", value);
      }
      s.interim.push_back(n);
      if (code.size() == rest.size()) break;
      rest.remove_prefix(code.size() + 1);
    }
    if (s.interim.empty()) return Errorf("directive interim needs 1xx statuses separated by commas");
    return {};
  }
  if (key == "after") {
    if (!has_value || value.empty()) return Errorf("directive after needs a value");
    s.after = PercentDecode(value);
    return {};
  }
  if (key == "trailers") return number(s.trailers, 1);
  if (key == "message") {
    s.message = PercentDecode(value);
    return {};
  }
  if (key == "type") {
    if (value.empty()) return brinmoor::Error("directive type needs a media type");
    s.type = PercentDecode(value);
    return {};
  }
  if (key == "usage") {
    if (value == "all")
      s.usage = UsageOn::kAll;
    else if (value == "first")
      s.usage = UsageOn::kFirst;
    else if (value == "last")
      s.usage = UsageOn::kLast;
    else if (value == "none")
      s.usage = UsageOn::kNone;
    else
      return Errorf("directive usage takes first, last, all or none, got %q", value);
    return {};
  }
  if (key == "sep") {
    if (value == "crlf")
      s.sep = "\r\n\r\n";
    else if (value == "lf")
      s.sep = "\n\n";
    else if (value == "cr")
      s.sep = "\r\r";
    else
      return Errorf("directive sep takes crlf, lf or cr, got %q", value);
    return {};
  }
  if (key == "finish" || key == "blockprompt") {
    if (!IsEnumName(value)) return Errorf("directive %s needs an enum name like SAFETY, got %q", key, value);
    (key == "finish" ? s.finish : s.blockprompt) = std::string(value);
    return {};
  }
  if (key == "tries") {
    s.tries.clear();
    for (std::string_view rest = value; has_value;) {
      const std::string_view entry = rest.substr(0, rest.find(','));
      int n = 0;
      if (entry != "drop" && (!ParseNumber(entry, n) || n < 200 || n > 599)) {
        return Errorf("directive tries needs statuses from 200 to 599 or drop, separated by commas, got %q", value);
      }
      // Kept as text so that statuses and "drop" fit one list; `n` serves only the range check.
      s.tries.emplace_back(entry);
      if (entry.size() == rest.size()) break;
      rest.remove_prefix(entry.size() + 1);
    }
    if (s.tries.empty()) return Errorf("directive tries needs statuses or drop, separated by commas");
    return {};
  }
  if (key == "thoughts") return number(s.thoughts, 1);
  if (key == "retryafter" || key == "retrydelay") {
    if (!has_value || value.empty()) return Errorf("directive %s needs a value", key);
    (key == "retryafter" ? s.retryafter : s.retrydelay) = PercentDecode(value);
    return {};
  }
  if (key == "nochunk") return flag(s.nochunk);
  if (key == "malformed") return flag(s.malformed);
  if (key == "cut") return flag(s.cut);
  if (key == "errorevent") return flag(s.errorevent);
  if (key == "stamp") return flag(s.stamp);
  if (key == "endless") return flag(s.endless);
  if (key == "close") return flag(s.close);
  if (key == "endlessext") return flag(s.endlessext);
  if (key == "endlesstrailer") return flag(s.endlesstrailer);
  if (key == "echokey") return flag(s.echokey);
  return Errorf("unknown directive %q", word);
}

}  // namespace

Result<Script> ParseScript(std::string_view words) {
  Script s;
  for (std::string_view word : Words(words)) {
    if (auto err = Apply(s, word)) return err;
    // Rebuilt from the words, so `source` has single blanks between them and its values are still
    // percent-encoded.
    if (!s.source.empty()) s.source += ' ';
    s.source += word;
  }
  // Counts which fields were set, not what they hold: "text=" counts although its text is empty.
  int content_keys = s.text.has_value() + s.bigevent.has_value() + s.events.has_value() + s.chunks.has_value();
  if (content_keys > 1) return Errorf("directives text, bigevent, events and chunks exclude each other");
  // All four are sent with or behind the last chunk, and a stream that ends with the connection
  // has none.
  if (s.close && (s.endlessext || s.endlesstrailer || s.trailers > 0 || !s.after.empty())) {
    return Errorf("directive close excludes endlessext, endlesstrailer, trailers and after: they need chunks");
  }
  return s;
}

std::optional<std::string> FindDirective(std::string_view text) {
  constexpr std::string_view kPrefix = "#mock";
  std::optional<std::string> found;
  std::size_t pos = 0;
  // Ends on `<=` because the last line may lack a line feed: `end` is then the text's size and
  // `pos` goes one past it.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t lead = line.find_first_not_of(" \t");
    if (lead != std::string_view::npos) line.remove_prefix(lead);
    // The character behind the prefix decides, so "#mocked" is no directive. The size is tested
    // first, since a bare "#mock" has no such character.
    if (line.substr(0, kPrefix.size()) == kPrefix &&
        (line.size() == kPrefix.size() || line[kPrefix.size()] == ' ' || line[kPrefix.size()] == '\t')) {
      // A bare "#mock" gives an empty string, not nullopt. "#mock cut" and "#mock parts=2" give "
      // cut  parts=2"; the extra blanks vanish in Words.
      if (!found)
        found.emplace();
      else
        found->push_back(' ');
      found->append(line.substr(kPrefix.size()));
    }
    pos = end + 1;
  }
  return found;
}

// Lets a value hold blanks, which would otherwise end the word: "a%20b" gives "a b", as 2 * 16 + 0
// is 32. It is a single pass, so "%2541" gives "%41" and not "A".
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The size test keeps both digits inside `s`; in "50%" or "50%4" the sign is copied as it is.
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace mock_gemini
