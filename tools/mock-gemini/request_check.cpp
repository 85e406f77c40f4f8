/*
 * Checks a parsed generateContent request and words its refusals in the manner of Google's API.
 * CheckRequest goes through the body from the outside in: top-level names, contents, then the
 * optional system instruction, safety settings and generation config. Each Check helper returns
 * the first error it meets, or nullopt, and CheckRequest stops there, so one request yields at
 * most one error. Along the way the texts of the last turn are gathered into last_turn_text for
 * the caller. Field names are compared in snake_case through Snake, so both spellings pass.
 */
#include "request_check.h"

#include <algorithm>
#include <boost/json.hpp>
#include <span>

namespace mock_gemini {

namespace json = boost::json;

namespace {

using Names = std::span<const std::string_view>;

// Entries must be in snake_case, because names from the request go through Snake before the
// lookup; a camelCase entry would match nothing.
constexpr std::string_view kRequestFields[] = {"contents", "system_instruction", "safety_settings", "generation_config",
                                               "tools",    "tool_config",        "cached_content",  "model"};
constexpr std::string_view kContentFields[] = {"role", "parts"};
constexpr std::string_view kPartFields[] = {"text",
                                            "inline_data",
                                            "function_call",
                                            "function_response",
                                            "file_data",
                                            "executable_code",
                                            "code_execution_result",
                                            "thought",
                                            "thought_signature",
                                            "video_metadata"};
// The part fields that count as content. A part with just "thought" or "thought_signature" passes
// the name check but is refused for having no data.
constexpr std::string_view kDataFields[] = {"text",      "inline_data",     "function_call",        "function_response",
                                            "file_data", "executable_code", "code_execution_result"};
constexpr std::string_view kSafetyFields[] = {"category", "threshold"};
constexpr std::string_view kGenerationFields[] = {"candidate_count",
                                                  "stop_sequences",
                                                  "max_output_tokens",
                                                  "temperature",
                                                  "top_p",
                                                  "top_k",
                                                  "response_mime_type",
                                                  "response_schema",
                                                  "response_json_schema",
                                                  "presence_penalty",
                                                  "frequency_penalty",
                                                  "response_logprobs",
                                                  "logprobs",
                                                  "seed",
                                                  "enable_enhanced_civic_answers",
                                                  "response_modalities",
                                                  "speech_config",
                                                  "thinking_config",
                                                  "media_resolution"};
constexpr std::string_view kHarmCategories[] = {"HARM_CATEGORY_UNSPECIFIED",
                                                "HARM_CATEGORY_DEROGATORY",
                                                "HARM_CATEGORY_TOXICITY",
                                                "HARM_CATEGORY_VIOLENCE",
                                                "HARM_CATEGORY_SEXUAL",
                                                "HARM_CATEGORY_MEDICAL",
                                                "HARM_CATEGORY_DANGEROUS",
                                                "HARM_CATEGORY_HARASSMENT",
                                                "HARM_CATEGORY_HATE_SPEECH",
                                                "HARM_CATEGORY_SEXUALLY_EXPLICIT",
                                                "HARM_CATEGORY_DANGEROUS_CONTENT",
                                                "HARM_CATEGORY_CIVIC_INTEGRITY"};
constexpr std::string_view kThresholds[] = {"HARM_BLOCK_THRESHOLD_UNSPECIFIED",
                                            "BLOCK_LOW_AND_ABOVE",
                                            "BLOCK_MEDIUM_AND_ABOVE",
                                            "BLOCK_ONLY_HIGH",
                                            "BLOCK_NONE",
                                            "OFF"};
constexpr std::string_view kTypePrefix = "type.googleapis.com/google.ai.generativelanguage.v1beta.";

bool Contains(Names names, std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }

// Field names arrive in lowerCamelCase or as the proto's snake_case.
std::string Snake(std::string_view name) {
  // "maxOutputTokens" becomes "max_output_tokens", and a name already in snake_case is unchanged.
  // A leading capital gains an underscore, so "Role" becomes "_role" and is unknown.
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The refusals built in this code all pass through here and carry status 400; the last member
// stays empty.
ApiError Invalid(std::string message) { return ApiError{400, std::move(message), {}}; }

// A violation in Google's field-violation form.
ApiError Violation(std::string_view path, std::string_view what) {
  return Invalid("* GenerateContentRequest." + std::string(path) + ": " + std::string(what) + "\n");
}

ApiError BadValue(std::string_view path, std::string_view type, const json::value& v) {
  return Invalid("Invalid value at '" + std::string(path) + "' (" + std::string(type) + "), " + json::serialize(v));
}

std::optional<ApiError> UnknownFields(const json::object& obj, Names known, std::string_view path) {
  // The members are visited in the order received and the first unknown one is reported, spelled
  // as the client wrote it and not in snake_case.
  for (const auto& member : obj) {
    if (Contains(known, Snake(member.key()))) continue;
    std::string msg = "Invalid JSON payload received. Unknown name \"" + std::string(member.key()) + "\"";
    if (!path.empty()) msg += " at '" + std::string(path) + "'";
    return Invalid(msg + ": Cannot find field.");
  }
  return std::nullopt;
}

// Returns a pointer into obj, so it is valid just while the document lives unchanged. A field that
// is present with a null value gives a non-null pointer; nullptr means absent. If both spellings
// are present, the first wins.
const json::value* Field(const json::object& obj, std::string_view snake) {
  for (const auto& member : obj) {
    if (Snake(member.key()) == snake) return &member.value();
  }
  return nullptr;
}

// Serves turns and the system instruction alike. check_role limits the role to the two valid
// names, and text, if not null, collects the part texts. Order matters to the client: names are
// checked before the role, and the role before the parts, so the earliest failure sets the
// message.
std::optional<ApiError> CheckContent(const json::value& v, const std::string& path, bool check_role,
                                     std::string* text) {
  if (!v.is_object()) return BadValue(path, std::string(kTypePrefix) + "Content", v);
  const json::object& content = v.get_object();
  if (auto err = UnknownFields(content, kContentFields, path)) return err;
  if (const json::value* role = Field(content, "role")) {
    if (!role->is_string()) return BadValue(path + ".role", "TYPE_STRING", *role);
    std::string_view r = role->get_string();
    // An absent or empty role is accepted; any other word needs check_role off.
    if (check_role && !r.empty() && r != "user" && r != "model")
      return Invalid("Please use a valid role: user, model.");
  }
  const json::value* parts = Field(content, "parts");
  // Absent and empty parts share one message; a value of the wrong type falls through to the type
  // error below.
  if (parts == nullptr || (parts->is_array() && parts->get_array().empty())) {
    return Violation(path + ".parts", "contents.parts must not be empty.");
  }
  if (!parts->is_array()) return BadValue(path + ".parts", std::string(kTypePrefix) + "Part", *parts);
  const json::array& list = parts->get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string part_path = path + ".parts[" + std::to_string(i) + "]";
    if (!list[i].is_object()) return BadValue(part_path, std::string(kTypePrefix) + "Part", list[i]);
    const json::object& part = list[i].get_object();
    if (auto err = UnknownFields(part, kPartFields, part_path)) return err;
    bool has_data = false;
    // Looks for at least one field with content: a non-empty string or an object counts, while an
    // empty string, or null in a field other than text, doesn't. The loop goes on after a hit,
    // since a later "text" that isn't a string still has to be refused.
    for (const auto& member : part) {
      if (!Contains(kDataFields, Snake(member.key()))) continue;
      if (member.value().is_string()) {
        has_data = has_data || !member.value().get_string().empty();
      } else if (Snake(member.key()) == "text") {
        return BadValue(part_path + ".text", "TYPE_STRING", member.value());
      } else {
        has_data = has_data || !member.value().is_null();
      }
    }
    if (!has_data) return Violation(part_path + ".data", "required oneof field 'data' must have one initialized field");
    if (text != nullptr) {
      // The loop above has refused any text that isn't a string, null included, so get_string
      // can't fail here.
      if (const json::value* t = Field(part, "text")) {
        // Parts are joined by line breaks: "a" and "b" give "a\nb". No break is added while
        // nothing has been gathered.
        if (!text->empty()) *text += '\n';
        *text += std::string_view(t->get_string());
      }
    }
  }
  return std::nullopt;
}

std::optional<ApiError> CheckEnum(const json::object& obj, std::string_view field, Names names, std::string_view type,
                                  const std::string& path) {
  const json::value* v = Field(obj, field);
  // An absent field is fine, and integers pass unchecked, since JSON for protocol buffers allows
  // enums as numbers. Null, fractions and unlisted names are refused.
  if (v == nullptr || v->is_int64() || v->is_uint64()) return std::nullopt;
  if (v->is_string() && Contains(names, v->get_string())) return std::nullopt;
  return BadValue(path + "." + std::string(field), std::string(kTypePrefix) + std::string(type), *v);
}

std::optional<ApiError> CheckSafety(const json::value& v) {
  if (!v.is_array()) return BadValue("safety_settings", std::string(kTypePrefix) + "SafetySetting", v);
  const json::array& list = v.get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The index goes into the path, so a bad threshold in the second setting is reported at
    // "safety_settings[1].threshold".
    const std::string path = "safety_settings[" + std::to_string(i) + "]";
    if (!list[i].is_object()) return BadValue(path, std::string(kTypePrefix) + "SafetySetting", list[i]);
    const json::object& setting = list[i].get_object();
    if (auto err = UnknownFields(setting, kSafetyFields, path)) return err;
    if (auto err = CheckEnum(setting, "category", kHarmCategories, "HarmCategory", path)) return err;
    if (auto err = CheckEnum(setting, "threshold", kThresholds, "SafetySetting.HarmBlockThreshold", path)) return err;
  }
  return std::nullopt;
}

std::optional<ApiError> CheckGeneration(const json::value& v) {
  if (!v.is_object()) return BadValue("generation_config", std::string(kTypePrefix) + "GenerationConfig", v);
  const json::object& config = v.get_object();
  if (auto err = UnknownFields(config, kGenerationFields, "generation_config")) return err;
  // Just these five have their type checked; the rest of the config is checked by name alone. No
  // range is tested, so a negative temperature passes, while null or "0.5" in quotes is refused.
  for (std::string_view number : {"candidate_count", "max_output_tokens", "temperature", "top_p", "top_k"}) {
    const json::value* n = Field(config, number);
    if (n != nullptr && !n->is_number()) {
      return BadValue("generation_config." + std::string(number), "TYPE_NUMBER", *n);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string InvalidJsonMessage(std::string_view detail) {
  return "Invalid JSON payload received. " + std::string(detail);
}

CheckedRequest CheckRequest(const json::value& body) {
  CheckedRequest out;
  if (!body.is_object()) {
    // Cuts the dump to 40 bytes to keep the message short when the body is a long array or string.
    out.error = Invalid(InvalidJsonMessage("Expected an object, got " + json::serialize(body).substr(0, 40) + "."));
    return out;
  }
  const json::object& request = body.get_object();
  if (auto err = UnknownFields(request, kRequestFields, "")) {
    out.error = err;
    return out;
  }
  const json::value* contents = Field(request, "contents");
  if (contents == nullptr || (contents->is_array() && contents->get_array().empty())) {
    out.error = Violation("contents", "contents is not specified");
    return out;
  }
  if (!contents->is_array()) {
    out.error = BadValue("contents", std::string(kTypePrefix) + "Content", *contents);
    return out;
  }
  const json::array& turns = contents->get_array();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // Just the last turn is gathered; earlier turns are checked and their text ignored. If a later
    // part fails, the text may be partly filled, so callers should look at error first.
    std::string* text = i + 1 == turns.size() ? &out.last_turn_text : nullptr;
    if (auto err = CheckContent(turns[i], "contents[" + std::to_string(i) + "]", true, text)) {
      out.error = err;
      return out;
    }
  }
  // The remaining sections may be absent. tools, tool_config, cached_content and model are
  // accepted by name, with no look at their values.
  if (const json::value* system = Field(request, "system_instruction")) {
    if (auto err = CheckContent(*system, "system_instruction", false, nullptr)) {
      out.error = err;
      return out;
    }
  }
  if (const json::value* safety = Field(request, "safety_settings")) {
    if (auto err = CheckSafety(*safety)) {
      out.error = err;
      return out;
    }
  }
  if (const json::value* generation = Field(request, "generation_config")) {
    if (auto err = CheckGeneration(*generation)) {
      out.error = err;
      return out;
    }
  }
  return out;
}

}  // namespace mock_gemini
