#include "gemini/request.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>

#include "gemini/enums.h"
#include "json/encode.h"

namespace brinmoor::gemini {
namespace {

bool Sendable(const Part& p) { return !p.IsText || !p.Text.empty(); }

bool HasSendablePart(const Content& c) {
  for (const Part& p : c.Parts) {
    if (Sendable(p)) return true;
  }
  return false;
}

void AppendContent(std::string& out, const Content& c) {
  json::ObjectWriter turn(out);
  turn.String("role", c.Role);
  json::ArrayWriter parts = turn.Array("parts");
  for (const Part& p : c.Parts) {
    if (!Sendable(p)) continue;
    if (p.IsText) {
      json::ObjectWriter part = parts.Object();
      part.String("text", p.Text);
      part.Close();
    } else {
      parts.Raw(p.Text);  // a non-text part keeps its own JSON
    }
  }
  parts.Close();
  turn.Close();
}

std::string FloatText(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);  // shortest form: 0.8f -> "0.8"
  return std::string(buf, r.ptr);
}

// The fields only an agent sets; none of them is written for one that does not.
void AppendAgentGeneration(json::ObjectWriter& config, const GenerationConfig& g) {
  if (g.TopP) config.Raw("topP", FloatText(*g.TopP));
  if (g.TopK) config.Int("topK", *g.TopK);
  if (g.MaxOutputTokens) config.Int("maxOutputTokens", *g.MaxOutputTokens);
  if (!g.StopSequences.empty()) {
    json::ArrayWriter stops = config.Array("stopSequences");
    for (const std::string& stop : g.StopSequences) stops.String(stop);
    stops.Close();
  }
  if (g.ThinkingBudget) {
    json::ObjectWriter thinking = config.Object("thinkingConfig");
    thinking.Int("thinkingBudget", *g.ThinkingBudget);
    thinking.Close();
  }
}

}  // namespace

std::string ModelPath(std::string_view model_name) {
  if (model_name.find('/') != std::string_view::npos) return std::string(model_name);
  return "models/" + std::string(model_name);
}

std::string StreamURL(std::string_view base, std::string_view model_name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/v1beta/" + ModelPath(model_name) + ":streamGenerateContent?alt=sse";
}

namespace {

// The members after "contents": systemInstruction, safetySettings,
// generationConfig, and the closing brace.
void AppendSettings(json::ObjectWriter& body, const ModelSettings& settings) {
  if (settings.SystemInstruction && HasSendablePart(*settings.SystemInstruction)) {
    AppendContent(body.Key("systemInstruction"), *settings.SystemInstruction);
  }
  if (!settings.SafetySettings.empty()) {
    json::ArrayWriter safety = body.Array("safetySettings");
    for (const SafetySetting& s : settings.SafetySettings) {
      json::ObjectWriter entry = safety.Object();
      entry.String("category", HarmCategoryName(s.Category));
      entry.String("threshold", HarmBlockThresholdName(s.Threshold));
      entry.Close();
    }
    safety.Close();
  }
  json::ObjectWriter config = body.Object("generationConfig");
  config.Int("candidateCount", 1);
  if (settings.GenerationConfig.Temperature) {
    config.Raw("temperature", FloatText(*settings.GenerationConfig.Temperature));
  }
  AppendAgentGeneration(config, settings.GenerationConfig);
  config.Close();
  body.Close();
}

// Floats alike to the bit, as their text is (0 and -0 are not).
bool SameBits(const std::optional<float>& a, const std::optional<float>& b) {
  return a.has_value() == b.has_value() && (!a || std::bit_cast<std::uint32_t>(*a) == std::bit_cast<std::uint32_t>(*b));
}

// Whether `a` and `b` give the same members after "contents".
bool SameSettings(const ModelSettings& a, const ModelSettings& b) {
  const GenerationConfig& x = a.GenerationConfig;
  const GenerationConfig& y = b.GenerationConfig;
  const auto same_safety = [](const SafetySetting& l, const SafetySetting& r) {
    return l.Category == r.Category && l.Threshold == r.Threshold;
  };
  return a.SystemInstruction == b.SystemInstruction &&
         std::equal(a.SafetySettings.begin(), a.SafetySettings.end(), b.SafetySettings.begin(), b.SafetySettings.end(),
                    same_safety) &&
         SameBits(x.Temperature, y.Temperature) && SameBits(x.TopP, y.TopP) && x.TopK == y.TopK &&
         x.MaxOutputTokens == y.MaxOutputTokens && x.StopSequences == y.StopSequences &&
         x.ThinkingBudget == y.ThinkingBudget;
}

// An agent's settings (its system prompt above all, often many times longer
// than the turns) are the same from one exchange to the next, so each
// thread keeps the encoded members of the last few settings it met. Longer
// ones are encoded each time rather than held.
class SettingsTails {
 public:
  static constexpr std::size_t kMostBytes = 64 * 1024;

  const std::string* Find(const ModelSettings& settings) const {
    for (const std::optional<Entry>& e : entries_) {
      if (e && SameSettings(e->settings, settings)) return &e->tail;
    }
    return nullptr;
  }

  void Keep(const ModelSettings& settings, std::string_view tail) {
    if (tail.size() > kMostBytes) return;
    entries_[next_].emplace(Entry{settings, std::string(tail)});
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  struct Entry {
    ModelSettings settings;
    std::string tail;
  };
  std::array<std::optional<Entry>, 4> entries_;
  std::size_t next_ = 0;  // the entry replaced next
};

// Room for the turns as they encode without escapes.
std::size_t TurnsSize(const std::vector<Content>& contents) {
  std::size_t size = 16;
  for (const Content& c : contents) {
    size += c.Role.size() + 32;
    for (const Part& p : c.Parts) size += p.Text.size() + 12;
  }
  return size;
}

}  // namespace

std::string BuildRequestBody(const ModelSettings& settings, const std::vector<Content>& contents) {
  thread_local SettingsTails tails;
  const std::string* tail = tails.Find(settings);
  std::string out;
  out.reserve(TurnsSize(contents) + (tail != nullptr ? tail->size() : 512));
  json::ObjectWriter body(out);
  json::ArrayWriter list = body.Array("contents");
  for (const Content& c : contents) {
    if (HasSendablePart(c)) AppendContent(list.Element(), c);
  }
  list.Close();
  if (tail != nullptr) {
    out.append(*tail);
    return out;
  }
  const std::size_t tail_at = out.size();
  AppendSettings(body, settings);
  tails.Keep(settings, std::string_view(out).substr(tail_at));
  return out;
}

}  // namespace brinmoor::gemini
