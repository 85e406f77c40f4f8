#include "gemini/chunk.h"

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/format.h"
#include "gemini/enums.h"

namespace brinmoor::gemini {
namespace json = boost::json;
namespace {

// Decoding with the proto3 JSON mapping's leniency: int32 fields may come as
// numbers or numeric strings, enums as names or numbers.
class Decoder {
 public:
  Error error;

  const json::object* Object(const json::value* v, std::string_view what) {
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) Fail(what, "an object");
    return v->if_object();
  }
  const json::array* Array(const json::value* v, std::string_view what) {
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_array()) Fail(what, "an array");
    return v->if_array();
  }
  std::string String(const json::value* v, std::string_view what) {
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) {
      Fail(what, "a string");
      return {};
    }
    return std::string(v->get_string());
  }
  bool Bool(const json::value* v, std::string_view what) {
    if (v == nullptr || v->is_null()) return false;
    if (!v->is_bool()) {
      Fail(what, "a boolean");
      return false;
    }
    return v->get_bool();
  }
  std::int32_t Int32(const json::value* v, std::string_view what) {
    if (v == nullptr || v->is_null()) return 0;
    std::int64_t n = 0;
    if (v->is_int64()) {
      n = v->get_int64();
    } else if (v->is_uint64()) {
      n = v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : static_cast<std::int64_t>(v->get_uint64());
    } else if (v->is_string()) {
      const json::string& s = v->get_string();
      auto r = std::from_chars(s.data(), s.data() + s.size(), n);
      if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        Fail(what, "an integer");
        return 0;
      }
    } else {
      Fail(what, "an integer");
      return 0;
    }
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
      Fail(what, "a 32-bit integer");
      return 0;
    }
    return static_cast<std::int32_t>(n);
  }
  template <class Enum>
  Enum EnumOf(const json::value* v, std::string_view what, Enum (*by_name)(std::string_view)) {
    if (v != nullptr && v->is_string()) {
      const json::string& s = v->get_string();
      return by_name(std::string_view(s.data(), s.size()));
    }
    return static_cast<Enum>(Int32(v, what));
  }

 private:
  void Fail(std::string_view what, std::string_view want) {
    if (!error) error = Errorf("cannot read model reply: %s is not %s", what, want);
  }
};

const json::value* Member(const json::object* o, std::string_view key) {
  return o == nullptr ? nullptr : o->if_contains(key);
}

std::vector<SafetyRating> Ratings(Decoder& d, const json::array& list) {
  std::vector<SafetyRating> out;
  out.reserve(list.size());
  for (const json::value& item : list) {
    const json::object* o = d.Object(&item, "safetyRatings[]");
    SafetyRating r;
    r.Category = d.EnumOf(Member(o, "category"), "category", HarmCategoryCode);
    r.Probability = d.EnumOf(Member(o, "probability"), "probability", HarmProbabilityCode);
    r.Blocked = d.Bool(Member(o, "blocked"), "blocked");
    out.push_back(r);
  }
  return out;
}

std::optional<Content> ReadContent(Decoder& d, const json::object& o) {
  Content c;
  c.Role = d.String(Member(&o, "role"), "content.role");
  if (const json::array* parts = d.Array(Member(&o, "parts"), "content.parts")) {
    for (const json::value& item : *parts) {
      const json::object* p = d.Object(&item, "parts[]");
      if (p == nullptr) continue;
      Part part;
      if (const json::value* text = p->if_contains("text")) {
        part.Text = d.String(text, "text");
      } else {
        part.IsText = false;  // not asked for; kept as its fields
        part.Text = json::serialize(*p);
      }
      c.Parts.push_back(std::move(part));
    }
  }
  return c;
}

Candidate ReadCandidate(Decoder& d, const json::object& o) {
  Candidate c;
  c.Index = d.Int32(Member(&o, "index"), "index");
  if (const json::object* content = d.Object(Member(&o, "content"), "content")) {
    c.Content = ReadContent(d, *content);
  }
  c.FinishReason = d.EnumOf(Member(&o, "finishReason"), "finishReason", FinishReasonCode);
  if (const json::array* ratings = d.Array(Member(&o, "safetyRatings"), "safetyRatings")) {
    c.SafetyRatings = Ratings(d, *ratings);
  }
  if (const json::object* meta = d.Object(Member(&o, "citationMetadata"), "citationMetadata")) {
    if (const json::array* sources = d.Array(Member(meta, "citationSources"), "citationSources")) {
      for (const json::value& item : *sources) {
        const json::object* s = d.Object(&item, "citationSources[]");
        CitationSource cs;
        cs.StartIndex = d.Int32(Member(s, "startIndex"), "startIndex");
        cs.EndIndex = d.Int32(Member(s, "endIndex"), "endIndex");
        cs.URI = d.String(Member(s, "uri"), "uri");
        cs.License = d.String(Member(s, "license"), "license");
        c.CitationSources.push_back(std::move(cs));
      }
    }
  }
  return c;
}

// "code status: message" from an API error object, skipping what is absent.
std::string ErrorObjectText(const json::object& e, bool with_code) {
  std::string out;
  if (const json::value* code = e.if_contains("code"); with_code && code && code->is_int64()) {
    out += std::to_string(code->to_number<std::int64_t>());
  }
  if (const json::value* status = e.if_contains("status"); status && status->is_string()) {
    if (!out.empty()) out += ' ';
    out += std::string(status->get_string());
  }
  if (const json::value* message = e.if_contains("message"); message && message->is_string()) {
    if (!out.empty()) out += ": ";
    out += std::string(message->get_string());
  }
  return out;
}

json::parse_options LenientOptions() {
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // the output encoder replaces bad bytes
  return opt;
}

json::value ParseLenient(std::string_view text, boost::system::error_code& ec, json::storage_ptr sp = {}) {
  return json::parse(text, ec, std::move(sp), LenientOptions());
}

// Whether `n` fits the API's int32 fields.
bool ToInt32(std::int64_t n, std::int32_t& out) {
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(n);
  return true;
}

// An int32 field sent as a numeric string (proto3 JSON allows it): the whole
// text must be one decimal integer.
bool Int32FromText(std::string_view text, std::int32_t& out) {
  std::int64_t n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && ToInt32(n, out);
}

// `key` == `name`, with a length the compiler knows, so that the test is a
// length compare and a load or two.
template <std::size_t N>
bool Is(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Notes member `bit` of an object as read; false when it was read before
// (the tree keeps the last of repeated members: that is its to do).
bool Once(std::uint32_t& seen, std::uint32_t bit) {
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

// The first byte from `p` on that a string does not hold as it is: its
// quote, a backslash, or a control character (which JSON refuses). Bytes
// above 0x7f pass unchecked, as the lenient parse lets invalid UTF-8
// through. The scanner's text ends in a NUL, a control character, with room
// for a sixteen-byte load at it: so sixteen at a time where SSE2 is there,
// with no test for the end.
[[gnu::always_inline]] inline const char* PlainEnd(const char* p) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  for (;; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#else
  while (static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
  return p;
#endif
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Reads a chunk in one pass over its text, straight into the types: no tree,
// no parser events, and no copy but of the texts the response keeps; members
// the service does not read are stepped over. It takes only what it reads
// exactly as the tree reader would. At anything else (a value of another
// type, a null, a member given twice, a part that is not text, an "error"
// member, a lone surrogate, a number that is not a plain int32 where one is
// read, nesting past the parser's limit, or bad JSON) it declines and the
// tree reader reads the event, so that both ways always give the same chunk
// or error. One per event.
//
// Each reader takes the position of its value and gives the position after
// it, or nullptr when it declines: the position stays in a register. It
// reads a copy of the event that ends in a NUL and kPadding bytes: a NUL has
// no valid place in JSON (no token outside strings, a control character in
// them), so every loop stops at it, and only the last test asks whether a
// NUL is the end.
class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view data) {
    char* copy = small_;
    if (data.size() > sizeof small_ - kPadding) {
      large_.reset(new char[data.size() + kPadding]);
      copy = large_.get();
    }
    std::memcpy(copy, data.data(), data.size());
    std::memset(copy + data.size(), 0, kPadding);
    begin_ = copy;
    end_ = copy + data.size();
  }

  // False when it declines; `out` is then partly filled.
  bool Read(GenerateContentResponse& out) {
    const char* p = ReadTop(begin_, out);
    return p != nullptr && SkipBlanks(p) == end_;
  }

 private:
  // A NUL, and room for a sixteen-byte load at it.
  static constexpr std::size_t kPadding = 16;
  // The tree parser's nesting limit: deeper documents are its to refuse.
  static constexpr int kMaxDepth = 32;

  const char* ReadTop(const char* p, GenerateContentResponse& r) {
    std::uint32_t seen = 0;
    return Object(p, [&](const char* v, std::string_view key) -> const char* {
      if (Is(key, "candidates")) {
        return Once(seen, 1) ? Array(v, [&](const char* e) { return ReadCandidate(e, r.Candidates.emplace_back()); })
                             : nullptr;
      }
      if (Is(key, "usageMetadata")) return Once(seen, 2) ? ReadUsage(v, r.UsageMetadata.emplace()) : nullptr;
      if (Is(key, "promptFeedback")) return Once(seen, 4) ? ReadFeedback(v, r.PromptFeedback.emplace()) : nullptr;
      return Is(key, "error") ? nullptr : Skip(v);  // an error's text is the tree reader's
    });
  }

  const char* ReadCandidate(const char* p, Candidate& c) {
    std::uint32_t seen = 0;
    return Object(p, [&](const char* v, std::string_view key) -> const char* {
      if (Is(key, "content")) return Once(seen, 1) ? ReadContent(v, c.Content.emplace()) : nullptr;
      if (Is(key, "index")) return Once(seen, 2) ? Int(v, c.Index) : nullptr;
      if (Is(key, "finishReason")) return Once(seen, 4) ? Enum(v, c.FinishReason, FinishReasonCode) : nullptr;
      if (Is(key, "safetyRatings")) return Once(seen, 8) ? ReadRatings(v, c.SafetyRatings) : nullptr;
      if (Is(key, "citationMetadata")) return Once(seen, 16) ? ReadCitations(v, c.CitationSources) : nullptr;
      return Skip(v);
    });
  }

  const char* ReadContent(const char* p, Content& c) {
    std::uint32_t seen = 0;
    return Object(p, [&](const char* v, std::string_view key) -> const char* {
      if (Is(key, "parts")) {
        return Once(seen, 1) ? Array(v, [&](const char* e) { return ReadPart(e, c.Parts.emplace_back()); }) : nullptr;
      }
      if (Is(key, "role")) return Once(seen, 2) ? Text(v, c.Role) : nullptr;
      return Skip(v);
    });
  }

  // A part without text is some other kind, which the tree reader keeps as
  // its fields.
  const char* ReadPart(const char* p, Part& part) {
    std::uint32_t seen = 0;
    p = Object(p, [&](const char* v, std::string_view key) -> const char* {
      if (Is(key, "text")) return Once(seen, 1) ? Text(v, part.Text) : nullptr;
      return Skip(v);
    });
    return seen != 0 ? p : nullptr;
  }

  const char* ReadRatings(const char* p, std::vector<SafetyRating>& ratings) {
    return Array(p, [&](const char* e) { return ReadRating(e, ratings.emplace_back()); });
  }

  const char* ReadRating(const char* p, SafetyRating& r) {
    std::uint32_t seen = 0;
    return Object(p, [&](const char* v, std::string_view key) -> const char* {
      if (Is(key, "category")) return Once(seen, 1) ? Enum(v, r.Category, HarmCategoryCode) : nullptr;
      if (Is(key, "probability")) return Once(seen, 2) ? Enum(v, r.Probability, HarmProbabilityCode) : nullptr;
      if (Is(key, "blocked")) return Once(seen, 4) ? Bool(v, r.Blocked) : nullptr;
      return Skip(v);
    });
  }

  const char* ReadCitations(const char* p, std::vector<CitationSource>& sources) {
    std::uint32_t seen = 0;
    return Object(p, [&](const char* v, std::string_view key) -> const char* {
      if (Is(key, "citationSources")) {
        return Once(seen, 1) ? Array(v, [&](const char* e) { return ReadSource(e, sources.emplace_back()); }) : nullptr;
      }
      return Skip(v);
    });
  }

  const char* ReadSource(const char* p, CitationSource& s) {
    std::uint32_t seen = 0;
    return Object(p, [&](const char* v, std::string_view key) -> const char* {
      if (Is(key, "startIndex")) return Once(seen, 1) ? Int(v, s.StartIndex) : nullptr;
      if (Is(key, "endIndex")) return Once(seen, 2) ? Int(v, s.EndIndex) : nullptr;
      if (Is(key, "uri")) return Once(seen, 4) ? Text(v, s.URI) : nullptr;
      if (Is(key, "license")) return Once(seen, 8) ? Text(v, s.License) : nullptr;
      return Skip(v);
    });
  }

  const char* ReadFeedback(const char* p, PromptFeedback& f) {
    std::uint32_t seen = 0;
    return Object(p, [&](const char* v, std::string_view key) -> const char* {
      if (Is(key, "blockReason")) return Once(seen, 1) ? Enum(v, f.BlockReason, BlockReasonCode) : nullptr;
      if (Is(key, "safetyRatings")) return Once(seen, 2) ? ReadRatings(v, f.SafetyRatings.emplace()) : nullptr;
      return Skip(v);
    });
  }

  const char* ReadUsage(const char* p, UsageMetadata& u) {
    std::uint32_t seen = 0;
    return Object(p, [&](const char* v, std::string_view key) -> const char* {
      if (Is(key, "promptTokenCount")) return Once(seen, 1) ? Int(v, u.PromptTokenCount) : nullptr;
      if (Is(key, "candidatesTokenCount")) return Once(seen, 2) ? Int(v, u.CandidatesTokenCount) : nullptr;
      if (Is(key, "totalTokenCount")) return Once(seen, 4) ? Int(v, u.TotalTokenCount) : nullptr;
      if (Is(key, "cachedContentTokenCount")) return Once(seen, 8) ? Int(v, u.CachedContentTokenCount) : nullptr;
      if (Is(key, "thoughtsTokenCount")) return Once(seen, 16) ? Int(v, u.ThoughtsTokenCount) : nullptr;
      return Skip(v);
    });
  }

  // An object; `member(p, key)` reads each member's value at p.
  template <class Member>
  const char* Object(const char* p, const Member& member) {
    if (!At(p, '{') || ++depth_ > kMaxDepth) return nullptr;
    if (At(++p, '}')) return Close(p);
    for (;;) {
      std::string_view key;
      p = String(p, key);
      if (p == nullptr || !At(p, ':')) return nullptr;
      p = member(p + 1, key);
      if (p == nullptr) return nullptr;
      if (!At(p, ',')) return At(p, '}') ? Close(p) : nullptr;
      ++p;
    }
  }

  // An array; `element(p)` reads each element at p.
  template <class Element>
  const char* Array(const char* p, const Element& element) {
    if (!At(p, '[') || ++depth_ > kMaxDepth) return nullptr;
    if (At(++p, ']')) return Close(p);
    for (;;) {
      p = element(p);
      if (p == nullptr) return nullptr;
      if (!At(p, ',')) return At(p, ']') ? Close(p) : nullptr;
      ++p;
    }
  }

  // Past the bracket at p that closes a container.
  const char* Close(const char* p) {
    --depth_;
    return p + 1;
  }

  // Any value, read only to step over it.
  const char* Skip(const char* p) {
    if (static_cast<unsigned char>(*p) <= ' ') p = SkipBlanks(p);
    switch (*p) {
      case '{': return Object(p, [this](const char* v, std::string_view) { return Skip(v); });
      case '[': return Array(p, [this](const char* e) { return Skip(e); });
      case '"': {
        std::string_view ignored;
        return String(p, ignored);
      }
      case 't': return Literal(p, "true");
      case 'f': return Literal(p, "false");
      case 'n': return Literal(p, "null");
      default: return SkipNumber(p);
    }
  }

  const char* Text(const char* p, std::string& to) {
    std::string_view s;
    p = String(p, s);
    if (p != nullptr) to.assign(s);
    return p;
  }

  // An int32 field: a number, or a numeric string (proto3 JSON allows it).
  const char* Int(const char* p, std::int32_t& to) { return At(p, '"') ? IntText(p, to) : Integer(p, to); }

  // An int32 field sent as a string; out of line, as the API sends numbers.
  [[gnu::noinline]] const char* IntText(const char* p, std::int32_t& to) {
    std::string_view text;
    p = String(p, text);
    return p != nullptr && Int32FromText(text, to) ? p : nullptr;
  }

  // An enum field: a name, or its code.
  template <class E>
  const char* Enum(const char* p, E& to, E (*by_name)(std::string_view)) {
    if (!At(p, '"')) {
      std::int32_t code = 0;
      p = Integer(p, code);
      to = static_cast<E>(code);
      return p;
    }
    std::string_view name;
    p = String(p, name);
    if (p != nullptr) to = by_name(name);
    return p;
  }

  const char* Bool(const char* p, bool& to) {
    to = At(p, 't');
    return Literal(p, to ? "true" : "false");
  }

  // A number without fraction or exponent in the int32 range, as the tree
  // has it; "-0", leading zeros and every other number are its to judge.
  const char* Integer(const char* p, std::int32_t& to) {
    const bool negative = *p == '-';
    const char* digits = p + negative;
    std::int64_t n = 0;
    for (p = digits; IsDigit(*p) && p - digits <= 10; ++p) n = n * 10 + (*p - '0');
    const auto count = p - digits;
    if (count == 0 || count > 10 || (*digits == '0' && (count > 1 || negative))) return nullptr;
    if (*p == '.' || *p == 'e' || *p == 'E') return nullptr;
    return ToInt32(negative ? -n : n, to) ? p : nullptr;
  }

  // Any JSON number. Exponents long enough to overflow the parser's count
  // are its to judge.
  const char* SkipNumber(const char* p) {
    if (*p == '-') ++p;
    if (*p == '0') {
      ++p;
    } else {
      p = Digits(p);
    }
    if (p != nullptr && *p == '.') p = Digits(p + 1);
    if (p != nullptr && (*p == 'e' || *p == 'E')) {
      ++p;
      if (*p == '+' || *p == '-') ++p;
      const char* exponent = p;
      p = Digits(p);
      if (p != nullptr && p - exponent > 8) return nullptr;
    }
    return p != nullptr && !IsDigit(*p) ? p : nullptr;
  }

  // Past one or more digits.
  const char* Digits(const char* p) {
    const char* begin = p;
    while (IsDigit(*p)) ++p;
    return p != begin ? p : nullptr;
  }

  const char* Literal(const char* p, std::string_view word) {
    return std::memcmp(p, word.data(), word.size()) == 0 ? p + word.size() : nullptr;  // within the padding
  }

  // A string's value: a view of the input when it has no escapes, else its
  // text decoded into scratch_ (valid until the next string).
  [[gnu::always_inline]] const char* String(const char* p, std::string_view& s) {
    if (!At(p, '"')) return nullptr;
    const char* begin = ++p;
    p = PlainEnd(p);
    if (*p == '"') {
      s = std::string_view(begin, static_cast<std::size_t>(p - begin));
      return p + 1;
    }
    return Unescape(begin, p, s);
  }

  // A string from `begin` with a backslash or control character at p. Out
  // of line, so that the usual string costs no registers saved for it.
  [[gnu::noinline]] const char* Unescape(const char* begin, const char* p, std::string_view& s) {
    scratch_.assign(begin, p);
    for (;;) {
      const char* run = p;
      p = PlainEnd(p);
      scratch_.append(run, p);
      if (*p == '"') {
        s = scratch_;
        return p + 1;
      }
      if (*p != '\\') return nullptr;  // a control character
      p = Escape(p + 1);
      if (p == nullptr) return nullptr;
    }
  }

  // The escape after a backslash. UTF-16 surrogates count only in pairs.
  const char* Escape(const char* p) {
    switch (*p++) {
      case '"': scratch_ += '"'; return p;
      case '\\': scratch_ += '\\'; return p;
      case '/': scratch_ += '/'; return p;
      case 'b': scratch_ += '\b'; return p;
      case 'f': scratch_ += '\f'; return p;
      case 'n': scratch_ += '\n'; return p;
      case 'r': scratch_ += '\r'; return p;
      case 't': scratch_ += '\t'; return p;
      case 'u': break;
      default: return nullptr;
    }
    std::uint32_t cp = 0;
    if (!Hex4(p, cp) || (cp >= 0xdc00 && cp <= 0xdfff)) return nullptr;
    p += 4;
    if (cp >= 0xd800 && cp <= 0xdbff) {
      std::uint32_t low = 0;
      if (p[0] != '\\' || p[1] != 'u' || !Hex4(p + 2, low) || low < 0xdc00 || low > 0xdfff) {
        return nullptr;
      }
      p += 6;
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    AppendUtf8(scratch_, cp);
    return p;
  }

  // The four hex digits at p.
  bool Hex4(const char* p, std::uint32_t& out) const {
    for (int i = 0; i < 4; ++i) {
      const int digit = HexDigit(p[i]);
      if (digit < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // Whether the byte at p is `c`, once past the blanks there (p then moves
  // past them). Compact JSON has none: blanks are looked for only where the
  // byte is not the one wanted.
  bool At(const char*& p, char c) const {
    if (*p == c) return true;
    if (static_cast<unsigned char>(*p) > ' ') return false;
    p = SkipBlanks(p);
    return *p == c;
  }

  // Past the blanks at p.
  [[gnu::noinline]] const char* SkipBlanks(const char* p) const {
    while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
    return p;
  }

  char small_[4096];  // most events fit
  std::unique_ptr<char[]> large_;
  const char* begin_;
  const char* end_;
  int depth_ = 0;
  std::string scratch_;
};

}  // namespace

Result<GenerateContentResponse> ParseChunk(std::string_view data) {
  GenerateContentResponse r;
  if (ChunkScanner(data).Read(r)) return r;
  return ParseChunkTree(data);  // an error, or a shape only the tree path reads
}

std::optional<GenerateContentResponse> ScanChunk(std::string_view data) {
  GenerateContentResponse r;
  if (ChunkScanner(data).Read(r)) return r;
  return std::nullopt;
}

Result<GenerateContentResponse> ParseChunkTree(std::string_view data) {
  unsigned char buffer[4096];  // most events fit; the rest goes to the heap
  json::monotonic_resource memory(buffer, sizeof buffer);
  boost::system::error_code ec;
  json::value root = ParseLenient(data, ec, &memory);
  if (ec) return Errorf("cannot read model reply: %s", ec.message());
  const json::object* top = root.if_object();
  if (top == nullptr) return Error("cannot read model reply: not a JSON object");
  if (const json::value* err = top->if_contains("error"); err && !err->is_null()) {
    const json::object* e = err->if_object();
    return Errorf("model API error: %s", e ? ErrorObjectText(*e, true) : json::serialize(*err));
  }

  Decoder d;
  GenerateContentResponse r;
  if (const json::array* list = d.Array(Member(top, "candidates"), "candidates")) {
    for (const json::value& item : *list) {
      if (const json::object* c = d.Object(&item, "candidates[]")) r.Candidates.push_back(ReadCandidate(d, *c));
    }
  }
  if (const json::object* fb = d.Object(Member(top, "promptFeedback"), "promptFeedback")) {
    PromptFeedback f;
    f.BlockReason = d.EnumOf(Member(fb, "blockReason"), "blockReason", BlockReasonCode);
    if (const json::array* ratings = d.Array(Member(fb, "safetyRatings"), "safetyRatings")) {
      f.SafetyRatings = Ratings(d, *ratings);
    }
    r.PromptFeedback = std::move(f);
  }
  if (const json::object* u = d.Object(Member(top, "usageMetadata"), "usageMetadata")) {
    UsageMetadata m;
    m.PromptTokenCount = d.Int32(Member(u, "promptTokenCount"), "promptTokenCount");
    m.CachedContentTokenCount = d.Int32(Member(u, "cachedContentTokenCount"), "cachedContentTokenCount");
    m.CandidatesTokenCount = d.Int32(Member(u, "candidatesTokenCount"), "candidatesTokenCount");
    m.TotalTokenCount = d.Int32(Member(u, "totalTokenCount"), "totalTokenCount");
    m.ThoughtsTokenCount = d.Int32(Member(u, "thoughtsTokenCount"), "thoughtsTokenCount");
    r.UsageMetadata = m;
  }
  if (d.error) return d.error;
  return r;
}

Error BlockedError(const GenerateContentResponse& chunk) {
  if (chunk.PromptFeedback && chunk.PromptFeedback->BlockReason != BlockReason::kUnspecified) {
    return Error("blocked: prompt: " + BlockReasonText(chunk.PromptFeedback->BlockReason));
  }
  for (const Candidate& c : chunk.Candidates) {
    if (c.FinishReason == FinishReason::kSafety || c.FinishReason == FinishReason::kRecitation) {
      return Error("blocked: candidate: " + FinishReasonText(c.FinishReason));
    }
  }
  return {};
}

std::optional<int> ApiErrorCode(std::string_view data) {
  boost::system::error_code ec;
  json::value root = ParseLenient(data, ec);
  const json::object* top = ec ? nullptr : root.if_object();
  const json::value* err = top ? top->if_contains("error") : nullptr;
  if (err == nullptr || err->is_null()) return std::nullopt;
  const json::object* e = err->if_object();
  const json::value* code = e ? e->if_contains("code") : nullptr;
  if (code == nullptr || !code->is_int64()) return 0;
  const std::int64_t n = code->get_int64();
  return n >= 100 && n <= 599 ? static_cast<int>(n) : 0;
}

std::string ApiErrorText(std::string_view body) {
  boost::system::error_code ec;
  json::value root = ParseLenient(body, ec);
  if (!ec) {
    if (const json::object* top = root.if_object()) {
      if (const json::value* err = top->if_contains("error"); err && err->is_object()) {
        std::string text = ErrorObjectText(err->get_object(), false);
        if (!text.empty()) return text;
      }
    }
  }
  constexpr size_t kMax = 512;
  std::string raw(body.substr(0, kMax));
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r' || raw.back() == ' ')) raw.pop_back();
  if (body.size() > kMax) raw += "...";
  return raw;
}

}  // namespace brinmoor::gemini
