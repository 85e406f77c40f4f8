/*
 * Binds chosen members of a JSON text straight into the caller's variables, without building a
 * tree, and offers ParseTree for callers that want one. The Bind functions wrap their fields in a
 * callback and go through Decode, which first makes lone surrogate escapes acceptable to Boost and
 * then drives its SAX parser with a Binder. The Binder tracks the nesting depth to know which keys
 * and values belong to a bound object. Errors have an order: syntax first, then text after the
 * value, then the first type mismatch. Fields written before an error keep their new values.
 */
#include "json/decode.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>

#include "base/format.h"
#include "json/utf8.h"

namespace brinmoor::json {

namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxDepth = 10000;  // the standard decoder's limit

// What the top-level value must be: the bound object itself, or an array whose elements are each
// bound.
enum class Shape { kObject, kArrayOfObjects };
enum class Kind { kString, kNumber, kBool, kNull, kArray, kObject };

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kBool: return "bool";
    case Kind::kNull: return "null";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Simple case folding as the standard decoder applies it to keys: ASCII
// letters, plus the two non-ASCII letters that fold to ASCII ones.
bool EqualFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (; i < key.size() && j < name.size(); ++j) {
    const char want = UpperAscii(name[j]);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (UpperAscii(key[i]) != want) return false;
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      if (want != 'K') return false;
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      if (want != 'S') return false;
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size() && j == name.size();
}

// The SAX handler: binds members of the bound objects (the top-level object,
// or each element of the top-level array) and skips everything else. A type
// mismatch is recorded, not raised, so that parsing goes on to report a
// syntax error first.
class Binder {
 public:
  // Boost's basic_parser requires these four limits of its handler; the largest size_t means no
  // limit.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Binder(Shape shape, const std::function<std::span<const StringField>()>& begin_object)
      : shape_(shape), begin_object_(begin_object) {}

  const Error& error() const { return error_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    // Judged before the depth goes up, because the array is itself a value at the outer depth: a
    // member's value, an element or the top.
    Value(Kind::kArray);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    if (StartsBoundObject()) {
      // Asked for once per bound object, before its members are read. The span and its targets
      // must stay valid until that object closes.
      fields_ = begin_object_();
      bound_ = true;
      member_depth_ = depth_ + 1;
      field_ = nullptr;
    } else {
      Value(Kind::kObject);
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    // Nested objects close at greater depths and leave the binding alone. For an array element,
    // members are at depth 2: closing the element brings the depth to 1 and ends it, closing an
    // object inside it brings 2 and does not.
    if (bound_ && depth_ + 1 == member_depth_) bound_ = false;
    return true;
  }

  // A key may come in several pieces; on_key delivers the last one, so the pieces gather in `key_`
  // until then.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (InBoundObject()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (InBoundObject()) {
      key_.append(s.data(), s.size());
      field_ = Match(key_);
      key_.clear();
      // A presence field is settled by its key alone. Dropping `field_` keeps the value, whatever
      // its type, from being captured or reported as a mismatch.
      if (field_ != nullptr && field_->present != nullptr) {
        *field_->present = true;
        field_ = nullptr;  // any value
      }
    }
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (CapturingText()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (!CapturingText()) {
      Value(Kind::kString);
      return true;
    }
    // Cleared first, so that with a duplicate key the last string wins instead of being appended.
    field_->target->clear();
    if (text_.empty()) {  // the usual string, in one piece: no copy first
      AppendValidUtf8(*field_->target, std::string_view(s.data(), s.size()));
    } else {
      text_.append(s.data(), s.size());
      AppendValidUtf8(*field_->target, text_);
      text_.clear();
    }
    // The value has been consumed; the next one must wait for its own key.
    field_ = nullptr;
    return true;
  }

  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return Value(Kind::kNumber), true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return Value(Kind::kNumber), true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return Value(Kind::kNumber), true; }
  bool on_bool(bool b, bj::error_code&) {
    // A bool for a string field falls through to Value, which records the mismatch.
    if (Capturing() && field_->flag != nullptr) {
      *field_->flag = b;
      field_ = nullptr;
      return true;
    }
    return Value(Kind::kBool), true;
  }
  bool on_null(bj::error_code&) { return Value(Kind::kNull), true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // `top_is_array_` is needed besides the depth: when the top is wrongly an object, its members
  // are at depth 1 too and must not pass for elements.
  bool InElementPosition() const { return shape_ == Shape::kArrayOfObjects && depth_ == 1 && top_is_array_; }
  bool StartsBoundObject() const { return (shape_ == Shape::kObject && depth_ == 0) || InElementPosition(); }
  // True only directly inside the bound object; keys and values nested deeper fail the depth test
  // and are skipped.
  bool InBoundObject() const { return bound_ && depth_ == member_depth_; }
  bool Capturing() const { return InBoundObject() && field_ != nullptr; }
  bool CapturingText() const { return Capturing() && field_->target != nullptr; }

  const StringField* Match(std::string_view key) const {
    // Two passes, so that an exact key beats a case-insensitive one even if the latter is listed
    // earlier. Within a pass the first field wins.
    for (const StringField& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const StringField& f : fields_) {
      if (EqualFold(key, f.key)) return &f;
    }
    return nullptr;
  }

  // Any value other than an object that starts a bound object, or a string
  // that is captured.
  void Value(Kind k) {
    if (depth_ == 0) {
      // A top-level null binds nothing and is no error.
      if (k == Kind::kNull) return;
      if (shape_ == Shape::kArrayOfObjects && k == Kind::kArray) {
        top_is_array_ = true;
        return;
      }
      TypeError(k, shape_ == Shape::kObject ? "a value of type object" : "a value of type array");
    } else if (InBoundObject()) {
      const StringField* f = field_;
      // Cleared before the check, so that an array or object given for this member does not leave
      // the field waiting once it closes. A null clears it as well and leaves the target as it
      // was.
      field_ = nullptr;
      if (f != nullptr && k != Kind::kNull) {
        TypeError(k, Sprintf("field %q of type %s", f->key, f->flag != nullptr ? "bool" : "string"));
      }
    } else if (InElementPosition()) {
      TypeError(k, "an array element of type object");
    }
  }

  void TypeError(Kind k, std::string_view target) {
    // Keeps the first mismatch; later ones are dropped.
    if (!error_) error_ = Errorf("json: cannot unmarshal %s into %s", KindName(k), target);
  }

  Shape shape_;
  // A reference, so the callable must outlive the parse; Decode's callers hold it for the whole
  // call.
  const std::function<std::span<const StringField>()>& begin_object_;
  std::span<const StringField> fields_;
  const StringField* field_ = nullptr;  // bound by the last key, awaiting its value
  std::size_t depth_ = 0;               // containers open around the next value
  std::size_t member_depth_ = 0;        // depth of the bound object's members
  bool bound_ = false;
  bool top_is_array_ = false;
  // Pieces of an unfinished key, and below of an unfinished captured string. Both are emptied when
  // their last piece is in.
  std::string key_;
  std::string text_;
  Error error_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at s[i], if there is one.
std::optional<unsigned> EscapedUnit(std::string_view s, std::size_t i) {
  // `i` must not exceed s.size(), or the subtraction would wrap. The length test comes first so
  // that the six bytes may be read.
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = HexValue(s[k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// Boost rejects an escaped surrogate that is not half of a pair; the
// standard decoder reads it as U+FFFD. Rewrites each such escape to
// "\ufffd" (same length); gives `text` itself when there is none.
std::string_view ReplaceLoneSurrogates(std::string_view text, std::string& storage) {
  // Most texts hold no "\u" at all (agent files, chats in plain UTF-8):
  // one memchr-driven search instead of a walk over every byte.
  if (text.find("\\u") == std::string_view::npos) return text;
  // `storage` is filled only when the first lone surrogate turns up, so a text with proper pairs
  // is not copied.
  bool copied = false;
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Escapes matter only inside strings; outside, only a quote changes the state.
    if (!in_string || (c != '\\' && c != '"')) {
      in_string = in_string || c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    const std::optional<unsigned> unit = EscapedUnit(text, i);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      i += unit ? 6 : 2;
      continue;
    }
    if (*unit <= 0xDBFF) {
      // EscapedUnit matched six bytes at `i`, so i + 6 is at most the text's size, as it requires.
      const std::optional<unsigned> low = EscapedUnit(text, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!copied) {
      storage.assign(text);
      copied = true;
    }
    storage.replace(i + 2, 4, "fffd");
    i += 6;
  }
  return copied ? std::string_view(storage) : text;
}

// Quotes a byte for an error message: a letter as 'x', a newline as '\x0a'. Bytes from 0x7F up are
// written in hex too, so the message stays printable ASCII.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string{'\'', c, '\''};
  constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[u >> 4], kHex[u & 0xF], '\''};
}

Error SyntaxError(const bj::error_code& ec) {
  if (ec == bj::error::incomplete) return Error("unexpected end of JSON input");
  if (ec == bj::error::too_deep) return Error("invalid JSON: exceeded max depth");
  return Error("invalid JSON: " + ec.message());
}

Error Decode(std::string_view text, Document doc, Shape shape,
             const std::function<std::span<const StringField>()>& begin_object) {
  // Must outlive the parse, since `input` may point into it.
  std::string storage;
  const std::string_view input = ReplaceLoneSurrogates(text, storage);
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  // Invalid bytes then reach the Binder instead of failing the parse.
  opt.allow_invalid_utf8 = true;
  bj::basic_parser<Binder> parser(opt, shape, begin_object);
  bj::error_code ec;
  // `false` says that no more input follows, so a text cut short is reported as incomplete instead
  // of waiting for the rest.
  const std::size_t used = parser.write_some(false, input.data(), input.size(), ec);
  if (ec) return SyntaxError(ec);
  // `used` is below the size when they differ, so input[used] is the first unread character. Other
  // document modes accept what follows the value.
  if (doc == Document::kWhole && used != input.size()) {
    return Errorf("invalid character %s after top-level value", QuoteChar(input[used]));
  }
  return parser.handler().error();
}

}  // namespace

Error BindStringFields(std::string_view text, Document doc, std::span<const StringField> fields) {
  const std::function<std::span<const StringField>()> begin = [fields] { return fields; };
  return Decode(text, doc, Shape::kObject, begin);
}

Error BindStringFields(std::string_view text, Document doc, std::initializer_list<StringField> fields) {
  return BindStringFields(text, doc, std::span<const StringField>(fields.begin(), fields.size()));
}

// `add_element` runs once per object element, before its members are read, and not at all for an
// empty array.
Error BindArrayOfStringFields(std::string_view text, Document doc,
                              const std::function<std::span<const StringField>()>& add_element) {
  return Decode(text, doc, Shape::kArrayOfObjects, add_element);
}

// Equality is tested first because EqualFold refuses most non-ASCII text even when both sides are
// the same.
bool KeyNamesField(std::string_view key, std::string_view name) { return key == name || EqualFold(key, name); }

Result<bj::value> ParseTree(std::string_view text) {
  std::string storage;
  const std::string_view input = ReplaceLoneSurrogates(text, storage);
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  // Strings in the tree may therefore hold invalid UTF-8, which callers must expect.
  opt.allow_invalid_utf8 = true;
  bj::error_code ec;
  // Unlike Decode, this takes only a whole document: parse itself fails on text after the value.
  bj::value tree = bj::parse(input, ec, {}, opt);
  if (ec) return SyntaxError(ec);
  return tree;
}

}  // namespace brinmoor::json
