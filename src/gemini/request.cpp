#include "gemini/request.h"

#include <charconv>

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

std::string BuildRequestBody(const ModelSettings& settings, const std::vector<Content>& contents) {
  std::string out;
  json::ObjectWriter body(out);
  json::ArrayWriter list = body.Array("contents");
  for (const Content& c : contents) {
    if (HasSendablePart(c)) AppendContent(list.Element(), c);
  }
  list.Close();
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
  return out;
}

}  // namespace brinmoor::gemini
