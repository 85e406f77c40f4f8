// Type-safe printf-style formatting with the verbs this service uses:
//   %s  a text (an Error: its message)        %d  a decimal integer
//   %v  a value in its natural form           %+v a record with its field names
//   %q  a double-quoted, escaped text         %w  (Errorf) a wrapped error
//   %%  a percent sign
// Flags "-" and "0" and a width are honoured ("%-15s", "%02d").
// Records opt in by a member `void Format(std::string& out, bool plus) const`;
// a pointer to such a record prints "&" and then the record, e.g.
// "&{PromptTokenCount:12 ...}".
// A missing argument prints "%!v(MISSING)"; user text is never a template.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace brinmoor {

namespace fmt_detail {

struct Arg {
  enum class Kind { kText, kSigned, kUnsigned, kBool, kDouble, kRecord, kError };
  Kind kind = Kind::kText;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
  bool pointer = false;
  const void* obj = nullptr;
  void (*format)(const void*, std::string&, bool) = nullptr;
  const Error* error = nullptr;
};

template <class T>
concept Record = requires(const T& t, std::string& out, bool plus) {
  t.Format(out, plus);
};

inline Arg MakeArg(std::string_view s) {
  Arg a;
  a.text = s;
  return a;
}
inline Arg MakeArg(const std::string& s) { return MakeArg(std::string_view(s)); }
inline Arg MakeArg(const char* s) { return MakeArg(std::string_view(s ? s : "")); }
inline Arg MakeArg(bool b) {
  Arg a;
  a.kind = Arg::Kind::kBool;
  a.b = b;
  return a;
}
inline Arg MakeArg(double d) {
  Arg a;
  a.kind = Arg::Kind::kDouble;
  a.d = d;
  return a;
}
inline Arg MakeArg(float f) { return MakeArg(static_cast<double>(f)); }
inline Arg MakeArg(const Error& e) {
  Arg a;
  a.kind = Arg::Kind::kError;
  a.error = &e;
  return a;
}

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg MakeArg(T v) {
  Arg a;
  if constexpr (std::is_signed_v<T>) {
    a.kind = Arg::Kind::kSigned;
    a.i = static_cast<std::int64_t>(v);
  } else {
    a.kind = Arg::Kind::kUnsigned;
    a.u = static_cast<std::uint64_t>(v);
  }
  return a;
}

template <Record T>
Arg MakeArg(const T& r) {
  Arg a;
  a.kind = Arg::Kind::kRecord;
  a.obj = &r;
  a.format = [](const void* p, std::string& out, bool plus) { static_cast<const T*>(p)->Format(out, plus); };
  return a;
}

template <Record T>
Arg MakeArg(const T* r) {
  Arg a = MakeArg(*r);
  a.pointer = true;
  return a;
}

// Appends the formatted text to `out`; gives the index of the argument that
// was formatted with %w, or -1.
int Format(std::string& out, std::string_view tmpl, std::span<const Arg> args);

}  // namespace fmt_detail

template <class... Args>
std::string Sprintf(std::string_view tmpl, const Args&... args) {
  const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{}};
  std::string out;
  fmt_detail::Format(out, tmpl, std::span(list, sizeof...(Args)));
  return out;
}

// An Error whose message is the formatted text; the argument formatted with
// %w (an Error) becomes its cause.
template <class... Args>
Error Errorf(std::string_view tmpl, const Args&... args) {
  const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{}};
  std::string out;
  int wrapped = fmt_detail::Format(out, tmpl, std::span(list, sizeof...(Args)));
  if (wrapped >= 0 && list[wrapped].kind == fmt_detail::Arg::Kind::kError) {
    return Error(std::move(out), *list[wrapped].error);
  }
  return Error(std::move(out));
}

// A text in double quotes, with \" \\ \n \t and the like escaped (line
// separators too, as EscapeControls does): the %q form of the log records,
// which operators' alerts match on.
std::string Quote(std::string_view s);

// Text from outside (a model's reply, a peer's error body) made fit for one
// log record: control characters (below 0x20, and 0x7f) as escapes ("\n",
// "\r", "\t", else "\x1b" and the like), and the characters that viewers
// take for line breaks (U+0085, U+2028, U+2029) as "\u0085" and the like, so
// that it can neither start a record of its own nor reach a terminal raw;
// every other byte unchanged (invalid UTF-8 too).
std::string EscapeControls(std::string_view s);

// The bytes (2 or 3) of the line separator that `text` opens with: U+0085,
// U+2028 or U+2029 in UTF-8; 0 when it opens with anything else.
std::size_t LineSeparatorBytes(std::string_view text);

// `text` with every occurrence of `secret` replaced by "[redacted]": for
// text from outside that may repeat a secret of ours (an error body that
// echoes the API key). `text` unchanged when `secret` is empty.
std::string RedactSecret(std::string_view text, std::string_view secret);

}  // namespace brinmoor
