#include "server/event_stream.h"

#include "json/encode.h"

namespace brinmoor::server {

std::string ContentEvent(std::string_view text) {
  // What json::ObjectWriter writes for the one member, in one allocation
  // unless the text needs more than a few escapes.
  constexpr std::string_view kHead = "data: {\"content\":";
  constexpr std::string_view kTail = "}\n\n";
  constexpr std::size_t kEscapeRoom = 32;
  std::string out;
  out.reserve(kHead.size() + text.size() + 2 + kTail.size() + kEscapeRoom);
  out.append(kHead);
  json::AppendString(out, text);
  out.append(kTail);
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
