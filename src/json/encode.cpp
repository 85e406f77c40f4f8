#include "json/encode.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/utf8.h"

namespace brinmoor::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte: 0 goes out as it is; 1 is ASCII with an escape; 2 starts a
// multi-byte sequence (or is no UTF-8 at all).
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

#if defined(__SSE2__)
// One bit per byte of `v` that does not go out as it is: control bytes and
// bytes >= 0x80 are both below 0x20 as signed chars.
int EscapeMask(__m128i v) {
  __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return _mm_movemask_epi8(hit);
}
#endif

// The first byte at or after `i` that does not go out as it is, or s.size().
std::size_t PlainRunEnd(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // 16 bytes at a time; the last few again within the text's last 16 (or
  // last 8) bytes rather than one by one.
  for (; i + 16 <= n; i += 16) {
    const int mask = EscapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  if (i == n) return n;
  if (n >= 16) {
    const std::size_t at = n - 16;  // at <= i: the bytes before i are dropped
    const unsigned mask =
        static_cast<unsigned>(EscapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)))) >> (i - at);
    return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
  }
  if (n - i >= 8) {
    // Two loads of 8 bytes (the upper half zero, so masked off): from i, and
    // the last 8, which may overlap the first.
    const unsigned head =
        static_cast<unsigned>(EscapeMask(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)))) & 0xFFu;
    if (head != 0) return i + static_cast<std::size_t>(__builtin_ctz(head));
    const unsigned tail =
        static_cast<unsigned>(EscapeMask(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)))) & 0xFFu;
    return tail != 0 ? n - 8 + static_cast<std::size_t>(__builtin_ctz(tail)) : n;
  }
#endif
  while (i < n && kByteClass[p[i]] == 0) ++i;
  return i;
}

// The escape of an ASCII byte of class 1.
std::string_view AsciiEscape(unsigned char c, char (&buf)[6]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  buf[0] = '\\';
  buf[1] = 'u';
  buf[2] = '0';
  buf[3] = '0';
  buf[4] = kHex[c >> 4];
  buf[5] = kHex[c & 0xF];
  return std::string_view(buf, 6);
}

// Four bytes read as a little-endian word: the first byte lowest.
std::uint32_t Le32(std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(w);
  return w;
}

// U+2028 or U+2029 at s[i].
bool IsLineSeparator(std::string_view s, std::size_t i) {
  return s.size() - i >= 3 && s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

// The end of the valid UTF-8 sequences from `i` on that go out as they are:
// the first ASCII byte, byte of no valid sequence, line separator, or
// s.size(). Three-byte sequences of the common leads (most of CJK) are
// checked here in one step; the others as ValidSequenceLength has it.
std::size_t ValidRunEnd(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) return i;
    // The common case in one test: a lead of three bytes (not E0, E2 or ED,
    // whose second byte has rules of its own) and two continuation bytes.
    if (n - i >= 4) {
      std::uint32_t w;
      std::memcpy(&w, p + i, 4);
      w = Le32(w);
      if ((w & 0xC0C0F0u) == 0x8080E0u && ((0x2005u >> (c & 0x0F)) & 1u) == 0) {
        i += 3;
        continue;
      }
    }
    const std::size_t len = ValidSequenceLength(s, i);
    if (len == 0 || (len == 3 && IsLineSeparator(s, i))) return i;
    i += len;
  }
  return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const char* const p = s.data();
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while ((i = PlainRunEnd(s, i)) < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      char buf[6];
      out.append(p + run, i - run).append(AsciiEscape(c, buf));
      run = ++i;
      continue;
    }
    // A run of non-ASCII characters (a whole line of CJK text, say) goes
    // out as it is, up to a byte that needs an escape.
    if ((i = ValidRunEnd(s, i)) == n || static_cast<unsigned char>(p[i]) < 0x80) continue;
    if (IsLineSeparator(s, i)) {
      // Line and paragraph separators end a line in JavaScript.
      out.append(p + run, i - run).append(p[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      out.append(p + run, i - run).append("\\ufffd");
      ++i;
    }
    run = i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

std::string EncodeString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendBool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

void AppendNull(std::string& out) { out.append("null"); }

ObjectWriter::ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

std::string& ObjectWriter::Key(std::string_view key) {
  if (!first_) out_.push_back(',');
  first_ = false;
  AppendString(out_, key);
  out_.push_back(':');
  return out_;
}

ObjectWriter& ObjectWriter::String(std::string_view key, std::string_view value) {
  AppendString(Key(key), value);
  return *this;
}

ObjectWriter& ObjectWriter::Int(std::string_view key, std::int64_t value) {
  AppendInt(Key(key), value);
  return *this;
}

ObjectWriter& ObjectWriter::Bool(std::string_view key, bool value) {
  AppendBool(Key(key), value);
  return *this;
}

ObjectWriter& ObjectWriter::Null(std::string_view key) {
  AppendNull(Key(key));
  return *this;
}

ObjectWriter& ObjectWriter::Raw(std::string_view key, std::string_view json) {
  Key(key).append(json);
  return *this;
}

ObjectWriter ObjectWriter::Object(std::string_view key) { return ObjectWriter(Key(key)); }

ArrayWriter ObjectWriter::Array(std::string_view key) { return ArrayWriter(Key(key)); }

void ObjectWriter::Close() { out_.push_back('}'); }

ArrayWriter::ArrayWriter(std::string& out) : out_(out) { out_.push_back('['); }

std::string& ArrayWriter::Element() {
  if (!first_) out_.push_back(',');
  first_ = false;
  return out_;
}

ArrayWriter& ArrayWriter::String(std::string_view value) {
  AppendString(Element(), value);
  return *this;
}

ArrayWriter& ArrayWriter::Int(std::int64_t value) {
  AppendInt(Element(), value);
  return *this;
}

ArrayWriter& ArrayWriter::Bool(bool value) {
  AppendBool(Element(), value);
  return *this;
}

ArrayWriter& ArrayWriter::Null() {
  AppendNull(Element());
  return *this;
}

ArrayWriter& ArrayWriter::Raw(std::string_view json) {
  Element().append(json);
  return *this;
}

ObjectWriter ArrayWriter::Object() { return ObjectWriter(Element()); }

ArrayWriter ArrayWriter::Array() { return ArrayWriter(Element()); }

void ArrayWriter::Close() { out_.push_back(']'); }

}  // namespace brinmoor::json
