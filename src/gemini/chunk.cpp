#include "gemini/chunk.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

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

// What the value after a key (or an array's element) is to the response.
// The slots of members come first: each has a bit in a frame's `seen`.
enum class Slot : std::uint8_t {
  kSkip,  // a member the service does not read
  kCandidates,
  kPromptFeedback,
  kUsageMetadata,
  kIndex,
  kContent,
  kFinishReason,
  kSafetyRatings,
  kCitationMetadata,
  kRole,
  kParts,
  kText,
  kCategory,
  kProbability,
  kBlocked,
  kCitationSources,
  kStartIndex,
  kEndIndex,
  kURI,
  kLicense,
  kBlockReason,
  kPromptTokenCount,
  kCachedContentTokenCount,
  kCandidatesTokenCount,
  kTotalTokenCount,
  kThoughtsTokenCount,
  kGiveUp,  // a member only the tree path reads ("error"), or a value at the root
  // Elements of the arrays read.
  kCandidate,
  kPart,
  kRating,
  kCitationSource,
};

// The containers of the response that the reader is inside.
enum class Frame : std::uint8_t {
  kTop,
  kCandidates,
  kCandidate,
  kContent,
  kParts,
  kPart,
  kRatings,
  kRating,
  kCitationMetadata,
  kCitationSources,
  kCitationSource,
  kFeedback,
  kUsage,
};

// `key` == `name`, with a length the compiler knows, so that the test is a
// length compare and a load or two.
template <std::size_t N>
bool Is(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// The slot of a member of `frame`: kSkip for members the service does not read.
Slot SlotOf(Frame frame, std::string_view key) {
  switch (frame) {
    case Frame::kTop:
      if (Is(key, "candidates")) return Slot::kCandidates;
      if (Is(key, "usageMetadata")) return Slot::kUsageMetadata;
      if (Is(key, "promptFeedback")) return Slot::kPromptFeedback;
      if (Is(key, "error")) return Slot::kGiveUp;
      break;
    case Frame::kCandidate:
      if (Is(key, "content")) return Slot::kContent;
      if (Is(key, "index")) return Slot::kIndex;
      if (Is(key, "finishReason")) return Slot::kFinishReason;
      if (Is(key, "safetyRatings")) return Slot::kSafetyRatings;
      if (Is(key, "citationMetadata")) return Slot::kCitationMetadata;
      break;
    case Frame::kContent:
      if (Is(key, "parts")) return Slot::kParts;
      if (Is(key, "role")) return Slot::kRole;
      break;
    case Frame::kPart:
      if (Is(key, "text")) return Slot::kText;
      break;
    case Frame::kRating:
      if (Is(key, "category")) return Slot::kCategory;
      if (Is(key, "probability")) return Slot::kProbability;
      if (Is(key, "blocked")) return Slot::kBlocked;
      break;
    case Frame::kCitationMetadata:
      if (Is(key, "citationSources")) return Slot::kCitationSources;
      break;
    case Frame::kCitationSource:
      if (Is(key, "startIndex")) return Slot::kStartIndex;
      if (Is(key, "endIndex")) return Slot::kEndIndex;
      if (Is(key, "uri")) return Slot::kURI;
      if (Is(key, "license")) return Slot::kLicense;
      break;
    case Frame::kFeedback:
      if (Is(key, "blockReason")) return Slot::kBlockReason;
      if (Is(key, "safetyRatings")) return Slot::kSafetyRatings;
      break;
    case Frame::kUsage:
      if (Is(key, "promptTokenCount")) return Slot::kPromptTokenCount;
      if (Is(key, "candidatesTokenCount")) return Slot::kCandidatesTokenCount;
      if (Is(key, "totalTokenCount")) return Slot::kTotalTokenCount;
      if (Is(key, "cachedContentTokenCount")) return Slot::kCachedContentTokenCount;
      if (Is(key, "thoughtsTokenCount")) return Slot::kThoughtsTokenCount;
      break;
    default: return Slot::kGiveUp;  // arrays have no keys
  }
  return Slot::kSkip;
}

// Reads a chunk straight from the parser's events into the response: no
// tree, and no copy but of the texts the response keeps. It takes only the
// shapes the API sends; at anything else (a value of another type, a null,
// a member given twice, a part that is not text, an "error" member) it gives
// up and the tree path reads the event, so that both ways always give the
// same. A handler of json::basic_parser; one per parse.
class DirectReader {
 public:
  // The tree's limits, so that both paths refuse the same documents.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit DirectReader(GenerateContentResponse& out) : out_(out) {}

  bool gave_up() const { return gave_up_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (skip_ != 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) return Push(Frame::kTop);
    switch (Next()) {
      case Slot::kSkip: skip_ = 1; return true;
      case Slot::kCandidate: cand_ = &out_.Candidates.emplace_back(); return Push(Frame::kCandidate);
      case Slot::kContent: content_ = &cand_->Content.emplace(); return Push(Frame::kContent);
      case Slot::kPart: part_ = &content_->Parts.emplace_back(); return Push(Frame::kPart);
      case Slot::kRating: rating_ = &ratings_->emplace_back(); return Push(Frame::kRating);
      case Slot::kCitationMetadata: return Push(Frame::kCitationMetadata);
      case Slot::kCitationSource: source_ = &cand_->CitationSources.emplace_back(); return Push(Frame::kCitationSource);
      case Slot::kPromptFeedback: feedback_ = &out_.PromptFeedback.emplace(); return Push(Frame::kFeedback);
      case Slot::kUsageMetadata: usage_ = &out_.UsageMetadata.emplace(); return Push(Frame::kUsage);
      default: return GiveUp(ec);
    }
  }

  bool on_array_begin(json::error_code& ec) {
    if (skip_ != 0) {
      ++skip_;
      return true;
    }
    switch (Next()) {
      case Slot::kSkip: skip_ = 1; return true;
      case Slot::kCandidates: return Push(Frame::kCandidates);
      case Slot::kParts: return Push(Frame::kParts);
      case Slot::kSafetyRatings:
        ratings_ = frames_[depth_ - 1].frame == Frame::kCandidate ? &cand_->SafetyRatings
                                                                  : &feedback_->SafetyRatings.emplace();
        return Push(Frame::kRatings);
      case Slot::kCitationSources: return Push(Frame::kCitationSources);
      default: return GiveUp(ec);
    }
  }

  bool on_object_end(std::size_t, json::error_code& ec) {
    if (skip_ != 0) {
      --skip_;
      return true;
    }
    const Open& closed = frames_[--depth_];
    // A part without text is some other kind, kept as its fields: the tree's.
    if (closed.frame == Frame::kPart && (closed.seen & Bit(Slot::kText)) == 0) return GiveUp(ec);
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skip_ != 0) {
      --skip_;
      return true;
    }
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ == 0) pending_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (skip_ != 0) return true;
    std::string_view key(s.data(), s.size());
    if (!pending_.empty()) key = pending_.append(key);
    Open& open = frames_[depth_ - 1];
    slot_ = SlotOf(open.frame, key);
    pending_.clear();
    if (slot_ == Slot::kSkip) return true;
    if (slot_ == Slot::kGiveUp || (open.seen & Bit(slot_)) != 0) return GiveUp(ec);  // repeated: the tree's rule
    open.seen |= Bit(slot_);
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (skip_ != 0) return true;
    const Slot slot = Next();
    if (slot == Slot::kSkip) return true;
    if (std::string* text = Text(slot)) {
      text->append(s.data(), s.size());
    } else if (Int(slot) != nullptr || IsEnum(slot)) {
      pending_.append(s.data(), s.size());
    } else {
      return GiveUp(ec);
    }
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (skip_ != 0) return true;
    const Slot slot = Next();
    if (slot == Slot::kSkip) return true;
    if (std::string* text = Text(slot)) {
      text->append(s.data(), s.size());
      return true;
    }
    std::int32_t* to = Int(slot);
    if (to == nullptr && !IsEnum(slot)) return GiveUp(ec);
    std::string_view value(s.data(), s.size());
    if (!pending_.empty()) value = pending_.append(value);
    bool ok = true;
    if (to == nullptr) {
      SetEnumByName(slot, value);
    } else {
      ok = Int32FromText(value, *to);
    }
    pending_.clear();
    return ok || GiveUp(ec);
  }

  bool on_int64(std::int64_t n, json::string_view, json::error_code& ec) {
    if (skip_ != 0) return true;
    const Slot slot = Next();
    if (slot == Slot::kSkip) return true;
    if (IsEnum(slot)) {
      std::int32_t code = 0;
      return (ToInt32(n, code) && SetEnum(slot, code)) || GiveUp(ec);
    }
    std::int32_t* to = Int(slot);
    return (to != nullptr && ToInt32(n, *to)) || GiveUp(ec);
  }

  // Numbers above int64 and fractions never fit an int32 field.
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return Ignored(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return Ignored(ec); }
  bool on_null(json::error_code& ec) { return Ignored(ec); }

  bool on_bool(bool b, json::error_code& ec) {
    if (skip_ != 0) return true;
    const Slot slot = Next();
    if (slot == Slot::kSkip) return true;
    if (slot != Slot::kBlocked) return GiveUp(ec);
    rating_->Blocked = b;
    return true;
  }

 private:
  struct Open {
    Frame frame;
    std::uint32_t seen = 0;  // Bit() of each member read so far
  };

  static std::uint32_t Bit(Slot slot) { return std::uint32_t{1} << static_cast<unsigned>(slot); }
  static_assert(static_cast<unsigned>(Slot::kGiveUp) <= 32, "every member slot needs a bit of Open::seen");

  // The slot of the value that comes next.
  Slot Next() const {
    if (depth_ == 0) return Slot::kGiveUp;
    switch (frames_[depth_ - 1].frame) {
      case Frame::kCandidates: return Slot::kCandidate;
      case Frame::kParts: return Slot::kPart;
      case Frame::kRatings: return Slot::kRating;
      case Frame::kCitationSources: return Slot::kCitationSource;
      default: return slot_;
    }
  }

  std::string* Text(Slot slot) const {
    switch (slot) {
      case Slot::kText: return &part_->Text;
      case Slot::kRole: return &content_->Role;
      case Slot::kURI: return &source_->URI;
      case Slot::kLicense: return &source_->License;
      default: return nullptr;
    }
  }

  std::int32_t* Int(Slot slot) const {
    switch (slot) {
      case Slot::kIndex: return &cand_->Index;
      case Slot::kStartIndex: return &source_->StartIndex;
      case Slot::kEndIndex: return &source_->EndIndex;
      case Slot::kPromptTokenCount: return &usage_->PromptTokenCount;
      case Slot::kCachedContentTokenCount: return &usage_->CachedContentTokenCount;
      case Slot::kCandidatesTokenCount: return &usage_->CandidatesTokenCount;
      case Slot::kTotalTokenCount: return &usage_->TotalTokenCount;
      case Slot::kThoughtsTokenCount: return &usage_->ThoughtsTokenCount;
      default: return nullptr;
    }
  }

  // Enums come as names or as numbers.
  static bool IsEnum(Slot slot) {
    return slot == Slot::kFinishReason || slot == Slot::kCategory || slot == Slot::kProbability ||
           slot == Slot::kBlockReason;
  }
  // Stores `code` in the enum field of `slot`; false when it has none.
  bool SetEnum(Slot slot, std::int32_t code) const {
    switch (slot) {
      case Slot::kFinishReason: cand_->FinishReason = static_cast<FinishReason>(code); return true;
      case Slot::kCategory: rating_->Category = static_cast<HarmCategory>(code); return true;
      case Slot::kProbability: rating_->Probability = static_cast<HarmProbability>(code); return true;
      case Slot::kBlockReason: feedback_->BlockReason = static_cast<BlockReason>(code); return true;
      default: return false;
    }
  }
  void SetEnumByName(Slot slot, std::string_view name) const {
    switch (slot) {
      case Slot::kFinishReason: cand_->FinishReason = FinishReasonCode(name); break;
      case Slot::kCategory: rating_->Category = HarmCategoryCode(name); break;
      case Slot::kProbability: rating_->Probability = HarmProbabilityCode(name); break;
      case Slot::kBlockReason: feedback_->BlockReason = BlockReasonCode(name); break;
      default: break;
    }
  }

  bool Push(Frame frame) {
    frames_[depth_++] = Open{frame};
    return true;
  }

  // A value that the response does not read is fine; anywhere else it is
  // the tree path's to judge.
  bool Ignored(json::error_code& ec) { return skip_ != 0 || Next() == Slot::kSkip || GiveUp(ec); }

  bool GiveUp(json::error_code& ec) {
    gave_up_ = true;
    ec = json::error::exception;  // any error stops the parser
    return false;
  }

  GenerateContentResponse& out_;
  // Known containers nest six deep at most; anything else is skipped.
  Open frames_[8];
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // depth inside a member that is not read
  Slot slot_ = Slot::kSkip;
  std::string pending_;  // a key or number text the parser hands over in pieces
  bool gave_up_ = false;
  Candidate* cand_ = nullptr;
  gemini::Content* content_ = nullptr;
  Part* part_ = nullptr;
  std::vector<SafetyRating>* ratings_ = nullptr;
  SafetyRating* rating_ = nullptr;
  CitationSource* source_ = nullptr;
  gemini::PromptFeedback* feedback_ = nullptr;
  gemini::UsageMetadata* usage_ = nullptr;
};

}  // namespace

Result<GenerateContentResponse> ParseChunk(std::string_view data) {
  GenerateContentResponse r;
  json::basic_parser<DirectReader> parser(LenientOptions(), r);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, data.data(), data.size(), ec);
  if (!ec && used == data.size()) return r;
  return ParseChunkTree(data);  // an error, or a shape only the tree path reads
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
