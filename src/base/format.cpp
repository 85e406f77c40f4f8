/*
 * Expands printf-like templates over typed arguments, and makes text fit for one log line. Format
 * walks the template once, turns each argument into text with Natural and hands it to Pad for its
 * width. A mismatch between template and arguments doesn't fail: it leaves a "%!" mark in the
 * output. Quote and EscapeControls share one escaping loop, which the %q verb also reaches through
 * Quote.
 */
#include "base/format.h"

#include <charconv>
#include <cstdio>

namespace brinmoor {

namespace fmt_detail {
namespace {

// Width counts bytes, not characters, and longer text is never cut. With width 5 and zero set,
// "-42" becomes "-0042": the sign moves out first, then the two fill zeros, then the digits.
void Pad(std::string& out, std::string_view text, int width, bool left, bool zero) {
  const int fill = width - static_cast<int>(text.size());
  if (fill <= 0) {
    out.append(text);
  } else if (left) {
    out.append(text);
    out.append(static_cast<size_t>(fill), ' ');
  } else if (zero) {
    // Zero padding goes after a sign.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
      out.push_back(text[0]);
      text.remove_prefix(1);
    }
    out.append(static_cast<size_t>(fill), '0');
    out.append(text);
  } else {
    out.append(static_cast<size_t>(fill), ' ');
    out.append(text);
  }
}

std::string Natural(const Arg& a, bool plus) {
  switch (a.kind) {
    case Arg::Kind::kText: return std::string(a.text);
    case Arg::Kind::kSigned: return std::to_string(a.i);
    case Arg::Kind::kUnsigned: return std::to_string(a.u);
    case Arg::Kind::kBool: return a.b ? "true" : "false";
    case Arg::Kind::kDouble: {
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so 0.1 stays "0.1".
      auto r = std::to_chars(buf, buf + sizeof buf, a.d);
      return std::string(buf, r.ptr);
    }
    // A null pointer and an Error that holds "no error" both print as "<nil>".
    case Arg::Kind::kError: return a.error && *a.error ? a.error->message() : "<nil>";
    case Arg::Kind::kRecord: {
      std::string s = a.pointer ? "&" : "";
      a.format(a.obj, s, plus);
      return s;
    }
  }
  return {};
}

}  // namespace

// Appends to out, keeping what it already holds, and returns the index of the argument that the
// last %w took, or -1 when there was none.
int Format(std::string& out, std::string_view tmpl, std::span<const Arg> args) {
  size_t next = 0;
  int wrapped = -1;
  out.reserve(out.size() + tmpl.size() + 16);
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= tmpl.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    bool left = false, zero = false, plus = false;
    // Flags may come in any order. A 0 counts as a flag only before the first width digit: in
    // "%10d" the 1 ends this loop and the 0 belongs to the width.
    for (; i < tmpl.size(); ++i) {
      if (tmpl[i] == '-')
        left = true;
      else if (tmpl[i] == '0')
        zero = true;
      else if (tmpl[i] == '+')
        plus = true;
      else
        break;
    }
    int width = 0;
    while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') width = width * 10 + (tmpl[i++] - '0');
    if (i >= tmpl.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    const char verb = tmpl[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // A verb with no argument left shows itself: "%d" gives "%!d(MISSING)".
    if (next >= args.size()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const Arg& a = args[next];
    if (verb == 'w') wrapped = static_cast<int>(next);
    ++next;
    std::string text;
    switch (verb) {
      case 'q': text = Quote(Natural(a, false)); break;
      case 'd':
        if (a.kind == Arg::Kind::kSigned || a.kind == Arg::Kind::kUnsigned) {
          text = Natural(a, false);
        } else {
          // A non-integer under %d is still printed, inside a mark: the text "x" gives "%!d(x)".
          text = "%!d(" + Natural(a, false) + ")";
        }
        break;
      default:  // s, v, w
        text = Natural(a, plus);
        break;
    }
    // Zero fill applies to %d only, and the left flag overrides it, since zeros after a number
    // would change its value.
    Pad(out, text, width, left, zero && !left && verb == 'd');
  }
  // Arguments that no verb took are listed at the end, so a leftover 7 adds "%!(EXTRA 7)".
  if (next < args.size()) {
    out.append("%!(EXTRA");
    for (; next < args.size(); ++next) out.append(" ").append(Natural(args[next], false));
    out.append(")");
  }
  return wrapped;
}

}  // namespace fmt_detail

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Characters that log viewers and scripts take for line breaks, in UTF-8,
// with their escapes. Matched by bytes: each opens with a lead byte, so
// none sits inside another character.
struct Separator {
  std::string_view bytes, escape;
};
constexpr Separator kSeparators[] = {
    {"\xC2\x85", "\\u0085"},
    {"\xE2\x80\xA8", "\\u2028"},
    {"\xE2\x80\xA9", "\\u2029"},
};

// The separator that `rest` opens with, or null.
const Separator* SeparatorAt(std::string_view rest) {
  for (const Separator& sep : kSeparators) {
    if (rest.starts_with(sep.bytes)) return &sep;
  }
  return nullptr;
}

void AppendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
}

// Appends `s` with control characters and line separators escaped, and
// with a backslash before each of `quoted`.
void AppendEscaped(std::string& out, std::string_view s, std::string_view quoted) {
  // The quoted set is tested first, then control bytes, then separators. Only bytes from 0x80 up
  // can open a separator, so plain ASCII skips that search.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (quoted.find(s[i]) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(s[i]);
    } else if (IsControl(c)) {
      AppendControlEscape(out, c);
    } else if (const Separator* sep = c >= 0x80 ? SeparatorAt(s.substr(i)) : nullptr) {
      out.append(sep->escape);
      // Steps over the whole sequence, two or three bytes, so its trailing bytes aren't copied
      // after the escape.
      i += sep->bytes.size();
      continue;
    } else {
      out.push_back(s[i]);
    }
    ++i;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, "\"\\");
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, "");
  return out;
}

// Gives the length of the separator at the very start of text, 0 when there is none there; a plain
// newline isn't in the table and gives 0 too.
std::size_t LineSeparatorBytes(std::string_view text) {
  const Separator* sep = SeparatorAt(text);
  return sep != nullptr ? sep->bytes.size() : 0;
}

std::string RedactSecret(std::string_view text, std::string_view secret) {
  std::string out;
  out.reserve(text.size());
  // An empty secret would be found at position 0 forever, hence the test before the search. Each
  // round drops the part already handled, so the inserted marks are never searched: "a=KEY;" with
  // secret "KEY" gives "a=[redacted];".
  for (std::size_t at; !secret.empty() && (at = text.find(secret)) != std::string_view::npos;) {
    out.append(text.substr(0, at)).append("[redacted]");
    text.remove_prefix(at + secret.size());
  }
  out.append(text);
  return out;
}

}  // namespace brinmoor
