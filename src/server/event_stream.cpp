#include "server/event_stream.h"

#include "json/encode.h"

namespace brinmoor::server {

std::string ContentEvent(std::string_view text) {
  std::string out = "data: ";
  json::ObjectWriter o(out);
  o.String("content", text);
  o.Close();
  out += "\n\n";
  return out;
}

void AppendUsageJSON(std::string& out, const gemini::UsageMetadata& usage) {
  json::ObjectWriter o(out);
  o.Int("PromptTokenCount", usage.PromptTokenCount);
  o.Int("CachedContentTokenCount", usage.CachedContentTokenCount);
  o.Int("CandidatesTokenCount", usage.CandidatesTokenCount);
  o.Int("TotalTokenCount", usage.TotalTokenCount);
  o.Close();
}

std::string UsageEvent(const gemini::UsageMetadata& usage) {
  std::string out = "data: ";
  AppendUsageJSON(out, usage);
  out += "\n\n";
  return out;
}

}  // namespace brinmoor::server
