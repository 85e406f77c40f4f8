#include "gemini/chunk.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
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
  std::int32_t Enum(const json::value* v, std::string_view what, std::int32_t (*by_name)(std::string_view)) {
    if (v != nullptr && v->is_string()) {
      const json::string& s = v->get_string();
      return by_name(std::string_view(s.data(), s.size()));
    }
    return Int32(v, what);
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
    r.Category = d.Enum(Member(o, "category"), "category", HarmCategoryCode);
    r.Probability = d.Enum(Member(o, "probability"), "probability", HarmProbabilityCode);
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
  c.FinishReason = d.Enum(Member(&o, "finishReason"), "finishReason", FinishReasonCode);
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

json::value ParseLenient(std::string_view text, boost::system::error_code& ec) {
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // the output encoder replaces bad bytes
  return json::parse(text, ec, {}, opt);
}

}  // namespace

Result<GenerateContentResponse> ParseChunk(std::string_view data) {
  boost::system::error_code ec;
  json::value root = ParseLenient(data, ec);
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
    f.BlockReason = d.Enum(Member(fb, "blockReason"), "blockReason", BlockReasonCode);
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
    r.UsageMetadata = m;
  }
  if (d.error) return d.error;
  return r;
}

Error BlockedError(const GenerateContentResponse& chunk) {
  if (chunk.PromptFeedback && chunk.PromptFeedback->BlockReason != 0) {
    return Error("blocked: prompt: " + BlockReasonText(chunk.PromptFeedback->BlockReason));
  }
  for (const Candidate& c : chunk.Candidates) {
    if (c.FinishReason == finish_reason::kSafety || c.FinishReason == finish_reason::kRecitation) {
      return Error("blocked: candidate: " + FinishReasonText(c.FinishReason));
    }
  }
  return {};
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
