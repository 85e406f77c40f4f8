#include "reply.h"

#include <time.h>

#include <boost/json.hpp>
#include <random>

namespace mock_gemini {

namespace {

// The default answer, word by word; joined it is the whole reply.
constexpr std::string_view kAnswerWords[] = {
    "Hello! ",  "你好！", "I ",      "am ",   "a ",       "stand-in ", "model, ", "一个",   "本地的", "替身",
    "模型。",   "I ",     "stream ", "this ", "answer ",  "word ",     "by ",     "word ",  "so ",    "that ",
    "you ",     "can ",   "watch ",  "it ",   "arrive, ", "一个词",    "一个词",  "地",     "发送。", "Nothing ",
    "here ",    "comes ", "from ",   "a ",    "real ",    "model; ",   "这里的",  "回答",   "都是",   "预先",
    "写好的。", "Have ",  "a ",      "good ", "day! ",    "祝你",      "今天",    "愉快！",
};
// The default reply has 48 words in 8 chunks, 6 words each; changing the word list changes the
// chunk size and may change the count.
constexpr int kDefaultChunks = 8;

constexpr std::string_view kSafetyRatingsSafe =
    R"([{"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","probability":"NEGLIGIBLE"},)"
    R"({"category":"HARM_CATEGORY_HATE_SPEECH","probability":"NEGLIGIBLE"},)"
    R"({"category":"HARM_CATEGORY_HARASSMENT","probability":"NEGLIGIBLE"},)"
    R"({"category":"HARM_CATEGORY_DANGEROUS_CONTENT","probability":"NEGLIGIBLE"}])";
constexpr std::string_view kSafetyRatingsBlocked =
    R"([{"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","probability":"NEGLIGIBLE"},)"
    R"({"category":"HARM_CATEGORY_HATE_SPEECH","probability":"LOW"},)"
    R"({"category":"HARM_CATEGORY_HARASSMENT","probability":"MEDIUM"},)"
    R"({"category":"HARM_CATEGORY_DANGEROUS_CONTENT","probability":"HIGH","blocked":true}])";
constexpr std::string_view kCitation =
    R"({"citationSources":[{"startIndex":0,"endIndex":5,"uri":"https://example.com/source","license":"mit"}]})";

// Writes the member without a trailing comma, which the callers add. Zero candidates or thoughts
// leave their field out, but thoughts count in the total: 6 candidate and 10 thought tokens give
// 12 + 6 + 10 = 28.
void AppendUsage(std::string& out, int candidates, int thoughts = 0) {
  out += R"("usageMetadata":{"promptTokenCount":)";
  out += std::to_string(kPromptTokens);
  if (candidates > 0) {
    out += R"(,"candidatesTokenCount":)";
    out += std::to_string(candidates);
  }
  out += R"(,"totalTokenCount":)";
  out += std::to_string(kPromptTokens + candidates + thoughts);
  if (thoughts > 0) {
    out += R"(,"thoughtsTokenCount":)";
    out += std::to_string(thoughts);
  }
  out += '}';
}

// Must come last: it closes the outer object, and the text before it has to end with a comma.
void AppendIds(std::string& out, const ReplyIds& ids) {
  out += R"("modelVersion":")";
  AppendEscaped(out, ids.model_version);
  out += R"(","responseId":")";
  AppendEscaped(out, ids.response_id);
  out += R"("})";
}

bool CarriesUsage(UsageOn on, int index, int count) {
  switch (on) {
    case UsageOn::kAll: return true;
    case UsageOn::kFirst: return index == 0;
    case UsageOn::kLast: return index == count - 1;
    case UsageOn::kNone: return false;
  }
  return false;
}

// Google's own layout: two blanks per level, "key": value.
void Pretty(std::string& out, const boost::json::value& v, int depth) {
  // The caller has already written any indent for this value, so the opening bracket gets none;
  // members sit one level deeper, at 2 blanks for depth 0, and the closing bracket at 0.
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close(static_cast<std::size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    const auto& obj = v.get_object();
    out += "{\n";
    std::size_t i = 0;
    for (const auto& member : obj) {
      out += indent;
      out += boost::json::serialize(boost::json::value(member.key()));
      out += ": ";
      Pretty(out, member.value(), depth + 1);
      out += ++i < obj.size() ? ",\n" : "\n";
    }
    out += close + "}";
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    out += "[\n";
    for (std::size_t i = 0; i < arr.size(); ++i) {
      out += indent;
      Pretty(out, arr[i], depth + 1);
      out += i + 1 < arr.size() ? ",\n" : "\n";
    }
    out += close + "]";
  } else {
    out += boost::json::serialize(v);
  }
}

}  // namespace

// The first setting present wins, in the order text, bigevent, events, chunks; with none of them
// the default answer is used. A count of 0 or less for events or chunks gives an empty list.
std::vector<std::vector<std::string>> ChunkTexts(const Script& script) {
  std::vector<std::vector<std::string>> chunks;
  if (script.text) {
    chunks.push_back({*script.text});
  } else if (script.bigevent) {
    std::string big(*script.bigevent, ' ');
    // The alphabet repeats, so byte 25 is 'z' and byte 26 is 'a' again, which makes a cut or
    // shifted payload visible.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    chunks.push_back({std::move(big)});
  } else if (script.events) {
    constexpr std::size_t kWords = std::size(kAnswerWords);
    // The words wrap around after the 48th, so event 48, counting from 0, is "Hello! " again.
    for (int i = 0; i < *script.events; ++i)
      chunks.push_back({std::string(kAnswerWords[static_cast<std::size_t>(i) % kWords])});
  } else if (script.chunks) {
    for (int i = 1; i <= *script.chunks; ++i) {
      std::vector<std::string> parts;
      // Each text names its place, as in "c2p1 " for the first part of chunk 2, so order can be
      // checked on the receiving side.
      for (int j = 1; j <= script.parts; ++j) parts.push_back("c" + std::to_string(i) + "p" + std::to_string(j) + " ");
      chunks.push_back(std::move(parts));
    }
  } else {
    constexpr std::size_t kWords = std::size(kAnswerWords);
    // Rounds up so that leftover words never add a chunk beyond kDefaultChunks: (48 + 7) / 8 = 6.
    constexpr std::size_t kPerChunk = (kWords + kDefaultChunks - 1) / kDefaultChunks;
    for (std::size_t i = 0; i < kWords; i += kPerChunk) {
      std::string text;
      for (std::size_t j = i; j < i + kPerChunk && j < kWords; ++j) text += kAnswerWords[j];
      chunks.push_back({std::move(text)});
    }
  }
  // Runs after the branches so a stamped reply keeps the number of chunks they chose, whatever
  // their texts were.
  if (script.stamp) {
    for (auto& chunk : chunks) chunk.assign(1, std::string());
  }
  return chunks;
}

// The order of the pieces is fixed: candidates, then usage if due, then the IDs, which end the
// object. index and count must refer to the same reply, as they decide which chunk carries
// finishReason and which carry usage.
std::string ChunkJson(const Script& script, const std::vector<std::string>& parts, int index, int count,
                      const ReplyIds& ids) {
  const bool last = index == count - 1;
  std::string out;
  out.reserve(192 + parts.size() * 24);
  out += R"({"candidates":[{"content":{"parts":[)";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"text":")";
    AppendEscaped(out, parts[i]);
    out += R"("})";
  }
  out += R"(],"role":"model"})";
  if (last) {
    out += R"(,"finishReason":")";
    // Copied without escaping, so finish has to be free of quotes and backslashes.
    out += script.finish;
    out += '"';
  }
  out += R"(,"index":0)";
  // A normal STOP has no ratings. SAFETY gets the blocked set, other endings the negligible one,
  // and RECITATION a citation as well.
  if (last && script.finish != "STOP") {
    out += R"(,"safetyRatings":)";
    out += script.finish == "SAFETY" ? kSafetyRatingsBlocked : kSafetyRatingsSafe;
    if (script.finish == "RECITATION") {
      out += R"(,"citationMetadata":)";
      out += kCitation;
    }
  }
  out += "}],";
  if (CarriesUsage(script.usage, index, count)) {
    // Usage is a running total: the chunk at index 1 with thoughts 5 reports 2 * 3 = 6 candidate
    // and 10 thought tokens.
    AppendUsage(out, (index + 1) * kTokensPerChunk, (index + 1) * script.thoughts);
    out += ',';
  }
  AppendIds(out, ids);
  return out;
}

// No candidate was produced, so usage holds the prompt count and a total equal to it, 12. This one
// chunk is first and last at once, hence any setting but kNone includes usage.
std::string BlockedPromptJson(const Script& script, std::string_view reason, const ReplyIds& ids) {
  std::string out = R"({"promptFeedback":{"blockReason":")";
  out += reason;
  out += R"(","safetyRatings":)";
  out += kSafetyRatingsBlocked;
  out += "},";
  if (script.usage != UsageOn::kNone) {
    AppendUsage(out, 0);
    out += ',';
  }
  AppendIds(out, ids);
  return out;
}

std::string EchoKey(std::string_view message, std::string_view key) {
  std::string out(message);
  out += " (API key: ";
  out += key;
  out += ")";
  return out;
}

std::string ErrorEventData(std::string_view echoed_key) {
  if (echoed_key.empty()) return std::string(kErrorEventData);
  std::string out = R"({"error":{"code":503,"message":")";
  // Escaped after the key is added, as the key may hold quotes that would end the JSON string.
  AppendEscaped(out, EchoKey("The model is overloaded.", echoed_key));
  out += R"(","status":"UNAVAILABLE"}})";
  return out;
}

std::string Event(std::string_view data, std::string_view sep) {
  std::string out;
  out.reserve(data.size() + 10);
  out += "data: ";
  out += data;
  out += sep;
  return out;
}

// Not one-to-one: 400 and 413 share a name. Unlisted codes fall back by range, so 418 gives
// FAILED_PRECONDITION and 502 gives UNKNOWN.
std::string_view StatusName(int code) {
  switch (code) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ABORTED";
    case 412: return "FAILED_PRECONDITION";
    case 413: return "INVALID_ARGUMENT";
    case 429: return "RESOURCE_EXHAUSTED";
    case 499: return "CANCELLED";
    case 500: return "INTERNAL";
    case 501: return "UNIMPLEMENTED";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return code < 500 ? "FAILED_PRECONDITION" : "UNKNOWN";
  }
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default:
      return code < 200 ? "Informational" : code < 300 ? "Success" : code < 500 ? "Client Error" : "Server Error";
  }
}

std::string_view DefaultMessage(int code) {
  switch (code) {
    case 400: return "Request contains an invalid argument.";
    case 401: return "Request had invalid authentication credentials.";
    case 403: return "The caller does not have permission";
    case 404: return "Requested entity was not found.";
    case 429:
      return "You exceeded your current quota, please check your plan and billing details. "
             "For more information on this error, head to: https://ai.google.dev/gemini-api/docs/rate-limits.";
    case 499: return "The operation was cancelled.";
    case 500:
      return "An internal error has occurred. Please retry or report in "
             "https://developers.generativeai.google/guide/troubleshooting";
    case 503: return "The model is overloaded. Please try again later.";
    case 504: return "The request timed out. Please try again.";
    default: return "The service could not serve the request.";
  }
}

std::string ErrorBody(int code, std::string_view message, std::string_view reason, std::string_view retry_delay) {
  boost::json::object error;
  // Boost.JSON objects keep insertion order, so the order of these assignments is the order in the
  // body.
  error["code"] = code;
  error["message"] = message;
  error["status"] = StatusName(code);
  boost::json::array details;
  if (!reason.empty()) {
    boost::json::object info;
    info["@type"] = "type.googleapis.com/google.rpc.ErrorInfo";
    info["reason"] = reason;
    info["domain"] = "googleapis.com";
    info["metadata"] = boost::json::object{{"service", "generativelanguage.googleapis.com"}};
    details.push_back(std::move(info));
  }
  // A 503 with delay "5s" also gets RetryInfo; a 429 with that delay sends "5s" in place of the
  // default.
  if (code == 429 || !retry_delay.empty()) {
    details.push_back(boost::json::object{{"@type", "type.googleapis.com/google.rpc.RetryInfo"},
                                          {"retryDelay", retry_delay.empty() ? "27s" : retry_delay}});
  }
  if (!details.empty()) error["details"] = std::move(details);
  std::string out;
  Pretty(out, boost::json::object{{"error", std::move(error)}}, 0);
  out += '\n';
  return out;
}

std::int64_t NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Widened before multiplying to keep the product in 64 bits; the division drops the rest, so
  // 1999 ns count as 1.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
}

std::string NewResponseId() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence size - 1: 61 for 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string id(22, ' ');
  for (char& c : id) c = kAlphabet[pick(rng)];
  return id;
}

// Adds no surrounding quotes; callers write them.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : s) {
    // char may be signed, and then UTF-8 bytes from 0x80 up would be negative and wrongly pass the
    // test for control characters.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
}

}  // namespace mock_gemini
