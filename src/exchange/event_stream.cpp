/*
 * Builds each event as a finished string, so the sender can pass it on in one write. Text goes
 * through the json encoder into the same buffer, while the outer braces and the blank line that
 * ends an event are added by hand. A fault is reduced to its status and a fixed phrase chosen by
 * its kind.
 */
#include "exchange/event_stream.h"

#include "gemini/client.h"
#include "json/encode.h"

namespace brinmoor::exchange {

void AppendContentEvent(std::string& out, std::string_view text) {
  // What json::ObjectWriter writes for the one member, in one allocation
  // unless the text needs more than a few escapes.
  constexpr std::string_view kHead = "data: {\"content\":";
  constexpr std::string_view kTail = "}\n\n";
  constexpr std::size_t kEscapeRoom = 32;
  // The 2 is for the quotes around the text. For "hi" this asks for 17 + 2 + 2 + 3 + 32 = 56 bytes
  // beyond what the buffer already holds.
  out.reserve(out.size() + kHead.size() + text.size() + 2 + kTail.size() + kEscapeRoom);
  out.append(kHead);
  json::AppendString(out, text);
  out.append(kTail);
}

std::string ContentEvent(std::string_view text) {
  std::string out;
  AppendContentEvent(out, text);
  return out;
}

std::string ErrorEvent(int status, std::string_view message) {
  std::string out = "data: {\"error\":";
  json::ObjectWriter o(out);
  o.Int("status", status);
  o.String("message", message);
  o.Close();
  // Close ends the inner object only; this brace ends the outer one opened in the first literal,
  // so it must come after.
  out += "}\n\n";
  return out;
}

namespace {

// What an error status of the model means for the person chatting.
std::string_view StatusText(int status) {
  switch (status) {
    case 401:
    case 403: return "the service is not allowed to use the model";
    case 404: return "the model was not found";
    case 408:
    case 504: return "the model did not answer in time; try again later";
    case 429: return "the model has too many requests; try again later";
    case 500: return "the model failed with an internal error; try again later";
    case 0:  // an error event without a code
      return "the model reported an error";
    // Reached by statuses without a case of their own: 503 gives "unavailable", 400 gives
    // "refused".
    default: return status >= 500 ? "the model is unavailable; try again later" : "the model refused the request";
  }
}

}  // namespace

std::string ReplyFaultEvent(const gemini::ReplyFault& fault) {
  using Kind = gemini::ReplyFault::Kind;
  std::string_view text;
  // There is no default: a kind without a case here would leave the text empty and send an event
  // with an empty message. Only kErrorAnswer looks at the status to choose its words, though the
  // status is sent for every kind.
  switch (fault.kind) {
    case Kind::kNone: text = "the service failed while relaying the reply"; break;
    case Kind::kErrorAnswer: text = StatusText(fault.status); break;
    case Kind::kUnexpectedAnswer: text = "the model answered in an unexpected form"; break;
    case Kind::kTransport: text = "the connection to the model failed"; break;
    case Kind::kStalled: text = "the model stopped answering"; break;
    case Kind::kMalformed: text = "the model's reply could not be read"; break;
    case Kind::kBlockedPrompt: text = "the model declined to answer this message"; break;
    case Kind::kBlockedReply: text = "the model stopped its reply"; break;
    case Kind::kTooLong: text = "the reply was too long and was cut off"; break;
    case Kind::kInterrupted: text = "the service stopped the reply before its end"; break;
  }
  return ErrorEvent(fault.status, text);
}

// Appends after whatever the buffer holds, which lets UsageEvent put its prefix first.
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
  // Without this blank line the end marker that follows would be read as part of the usage event.
  out += "\n\n";
  return out;
}

}  // namespace brinmoor::exchange
