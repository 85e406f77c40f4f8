/*
 * Decodes the model settings of an agent's JSON text, driven by one table that pairs each key with
 * its decoder. DecodeModelConf parses the text, looks up each member in the table and lets the
 * matching decoder check the value and store it in the ModelConf. ModelConfKeys gives out the same
 * names, so a loader can first see whether the text has such a key and skip this parse when it has
 * none. The first refused value ends the decoding, and settings stored before it stay in the
 * ModelConf, so a caller should drop it on error.
 */
#include "agent/model_conf.h"

#include <charconv>
#include <limits>

#include <boost/json/value.hpp>

#include "base/format.h"
#include "json/decode.h"

namespace brinmoor::agent {

namespace {

namespace bj = boost::json;

// Worded to follow "must be" in the message Refused builds.
constexpr std::string_view kModelRule = "a model name (letters, digits and \"-._/\")";
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// How a value the key does not allow shows in the error.
std::string Shown(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64: return std::to_string(v.get_int64());
    case bj::kind::uint64: return std::to_string(v.get_uint64());
    case bj::kind::double_: {
      char buf[32];
      // The shortest form of a double takes at most 24 characters, so 32 are enough. to_chars
      // writes no closing null; r.ptr marks the end.
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get_double());
      return std::string(buf, r.ptr);
    }
    case bj::kind::string: {
      // Quoted, and cut: the record is for the operator, not a copy of the file.
      constexpr std::size_t kShown = 60;
      // The limit counts bytes: a text of 61 shows its first 60, with the dots outside the quotes.
      const std::string_view text = v.get_string();
      return text.size() <= kShown ? Sprintf("%q", text) : Sprintf("%q...", text.substr(0, kShown));
    }
    case bj::kind::bool_: return "a boolean";
    case bj::kind::array: return "a list";
    case bj::kind::object: return "an object";
    // Only an item of a list gets here as null, since DecodeModelConf skips a key whose value is
    // null.
    case bj::kind::null: return "null";
  }
  return "a value";
}

// For a topK of 0 the message ends: key "topK" must be a whole number from 1 to 2147483647, not 0.
Error Refused(std::string_view agent_id, std::string_view key, std::string_view allowed, const bj::value& v) {
  return Errorf("agent %q: key %q must be %s, not %s", agent_id, key, allowed, Shown(v));
}

// Takes all three number kinds, so a temperature written 1 works as well as 1.0.
std::optional<double> Number(const bj::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

// A whole number written without a fraction or exponent, as the API's
// integer fields take it.
std::optional<std::int64_t> WholeNumber(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  // The bound is checked before the cast, so a huge unsigned value gives no number instead of
  // wrapping to a negative one.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(kInt32Max)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// The decoding of one key: `v` is its value, never null.
struct Key {
  std::string_view name;
  Error (*decode)(const bj::value& v, std::string_view agent_id, ModelConf& into);
};

// Both ends are allowed: with max 1, the values 0 and 1 pass and 1.5 is refused. The message
// prints max as an int, so max must be a whole number. A refusal leaves `into` as it was.
Error DecodeBetween(const bj::value& v, std::string_view agent_id, std::string_view key, double max,
                    std::optional<double>& into) {
  const std::optional<double> n = Number(v);
  if (!n || *n < 0 || *n > max) {
    return Refused(agent_id, key, Sprintf("a number from 0 to %d", static_cast<int>(max)), v);
  }
  into = *n;
  return {};
}

Error DecodeWhole(const bj::value& v, std::string_view agent_id, std::string_view key, std::int64_t min,
                  std::optional<std::int32_t>& into) {
  const std::optional<std::int64_t> n = WholeNumber(v);
  // The upper bound makes the cast to 32 bits below lossless. With min -1, as for thinkingBudget,
  // -1 and 0 pass and -2 is refused.
  if (!n || *n < min || *n > kInt32Max) {
    return Refused(agent_id, key, Sprintf("a whole number from %d to %d", min, kInt32Max), v);
  }
  into = static_cast<std::int32_t>(*n);
  return {};
}

// A list of strings each of which `valid` accepts, at most `max` of them.
Error DecodeList(const bj::value& v, std::string_view agent_id, std::string_view key, std::string_view allowed,
                 std::size_t max, bool (*valid)(std::string_view), std::vector<std::string>& into) {
  if (!v.is_array() || v.get_array().size() > max) return Refused(agent_id, key, allowed, v);
  // Collected apart, so that a bad item halfway leaves `into` untouched. An empty list passes.
  std::vector<std::string> items;
  for (const bj::value& item : v.get_array()) {
    // The error shows the offending item, not the whole list.
    if (!item.is_string() || !valid(item.get_string())) return Refused(agent_id, key, allowed, item);
    items.emplace_back(item.get_string());
  }
  into = std::move(items);
  return {};
}

bool NonEmpty(std::string_view s) { return !s.empty(); }

// A new setting needs one entry here, and both the key listing and the decoding pick it up. Each
// decoder repeats its key's name for the error text, so the two must be kept the same.
constexpr Key kKeys[] = {
    {"model",
     [](const bj::value& v, std::string_view id, ModelConf& into) {
       if (!v.is_string() || !ValidModelName(v.get_string())) return Refused(id, "model", kModelRule, v);
       into.Model = std::string(v.get_string());
       return Error();
     }},
    {"temperature", [](const bj::value& v, std::string_view id,
                       ModelConf& into) { return DecodeBetween(v, id, "temperature", 2, into.Temperature); }},
    {"topP", [](const bj::value& v, std::string_view id,
                ModelConf& into) { return DecodeBetween(v, id, "topP", 1, into.TopP); }},
    {"topK",
     [](const bj::value& v, std::string_view id, ModelConf& into) { return DecodeWhole(v, id, "topK", 1, into.TopK); }},
    {"maxOutputTokens", [](const bj::value& v, std::string_view id,
                           ModelConf& into) { return DecodeWhole(v, id, "maxOutputTokens", 1, into.MaxOutputTokens); }},
    {"stopSequences",
     [](const bj::value& v, std::string_view id, ModelConf& into) {
       return DecodeList(v, id, "stopSequences", "a list of at most 5 texts, none empty", kMaxStopSequences, NonEmpty,
                         into.StopSequences);
     }},
    {"thinkingBudget", [](const bj::value& v, std::string_view id,
                          ModelConf& into) { return DecodeWhole(v, id, "thinkingBudget", -1, into.ThinkingBudget); }},
    {"fallbackModels",
     [](const bj::value& v, std::string_view id, ModelConf& into) {
       return DecodeList(v, id, "fallbackModels", "a list of model names (letters, digits and \"-._/\")",
                         std::numeric_limits<std::size_t>::max(), ValidModelName, into.FallbackModels);
     }},
};

}  // namespace

std::vector<std::string_view> ModelConfKeys() {
  // The views point at string literals, so they stay valid for the whole run and a caller may keep
  // them.
  std::vector<std::string_view> names;
  for (const Key& key : kKeys) names.push_back(key.name);
  return names;
}

// Goes byte by byte over ASCII ranges, so a letter outside ASCII or a space fails. "a/b-1.5"
// passes; there is no upper limit on the length.
bool ValidModelName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/';
    if (!ok) return false;
  }
  return true;
}

Error DecodeModelConf(std::string_view text, std::string_view agent_id, ModelConf& into) {
  Result<bj::value> tree = json::ParseTree(text);
  if (!tree.ok()) return tree.error();
  if (!tree->is_object()) return {};  // null: nothing set
  for (const auto& member : tree->get_object()) {
    // A null counts as a key not given: it neither fails nor clears a setting.
    if (member.value().is_null()) continue;
    for (const Key& key : kKeys) {
      // A member that matches no entry, such as the agent's "name", is passed over without an
      // error. If two members match the same entry, both are decoded and the later one stands.
      if (!json::KeyNamesField(member.key(), key.name)) continue;
      if (Error err = key.decode(member.value(), agent_id, into)) return err;
      break;
    }
  }
  return {};
}

}  // namespace brinmoor::agent
