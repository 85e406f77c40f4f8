/*
 * Turns one HTTP request into an Answer that describes what to send: an error, a redirect, a
 * stream or a dropped connection. Decide finds the key, records the request and hands it to Route,
 * which refuses bad requests step by step. For the rest, Route takes a script from the
 * configuration or from a directive in the last turn's text and fills the answer from it. The
 * count of tries per script source lasts between requests, so the same request can get different
 * answers in turn.
 */
#include "handler.h"

#include <unistd.h>

#include <algorithm>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/sink.h"
#include "request_check.h"

namespace mock_gemini {

namespace {

constexpr std::string_view kVersionPrefix = "/v1beta/";
constexpr std::string_view kMethodSuffix = ":streamGenerateContent";

// The value of query parameter `name`, percent-decoded; "" when absent.
std::string QueryParam(std::string_view query, std::string_view name) {
  // The = must follow the name at once, so keys=1 does not match key. The first match wins, and
  // key= with nothing after it reads the same as an absent parameter.
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (param.size() > name.size() && param.substr(0, name.size()) == name && param[name.size()] == '=') {
      return PercentDecode(param.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

Answer Error(int code, std::string_view message, std::string_view reason = {}) {
  Answer a;
  a.status = code;
  a.body = ErrorBody(code, message, reason);
  a.note = std::string(StatusName(code));
  return a;
}

// The result is dropped: a failed write to stdout does not change the answer.
void WriteLine(const std::string& line) { (void)brinmoor::WriteAll(STDOUT_FILENO, line, "/dev/stdout"); }

}  // namespace

Answer Handler::Decide(const Request& request) {
  std::string_view target = request.target();
  std::string_view query = target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
  std::string key;
  if (auto it = request.find("x-goog-api-key"); it != request.end()) key = std::string(it->value());
  // The header goes before the query, and an empty header counts as none.
  if (key.empty()) key = QueryParam(query, "key");
  // With no expected key configured, any key that is not empty will do.
  const bool key_ok = !key.empty() && (config_.key_expected.empty() || key == config_.key_expected);

  // Recorded before routing, so that refused requests are in the record too. A failure here is
  // reported and the request still gets its answer.
  if (auto err = recorder_.Record(request, key_ok)) {
    WriteLine(brinmoor::Sprintf("mock-gemini: failed to record the request: %v\n", err));
  }
  Answer answer = Route(request, key, key_ok);
  if (!config_.quiet) {
    WriteLine(brinmoor::Sprintf("%s %s -> %d %s\n", std::string(request.method_string()), RedactTarget(target),
                                answer.status, answer.note));
  }
  return answer;
}

void Handler::StreamClosed(int events) const {
  if (!config_.quiet) WriteLine(brinmoor::Sprintf("stream closed by the client after %d events\n", events));
}

bool Handler::NextTry(Script& script) {
  if (script.tries.empty()) return false;
  // The count is kept per script source, and the last entry repeats. With the tries 503, drop,
  // 200, the first request gets 503, the second is dropped, and the third and later ones get 200.
  const std::size_t seen = tries_seen_[script.source]++;
  const std::string& entry = script.tries[std::min(seen, script.tries.size() - 1)];
  if (entry == "drop") return true;
  script.status = std::stoi(entry);
  return false;
}

Answer Handler::Route(const Request& request, const std::string& key, bool key_ok) {
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : "";
  // The strict size test leaves at least one byte for the model and keeps prefix and suffix from
  // overlapping.
  const bool routed = request.method() == boost::beast::http::verb::post &&
                      path.size() > kVersionPrefix.size() + kMethodSuffix.size() &&
                      path.substr(0, kVersionPrefix.size()) == kVersionPrefix &&
                      path.substr(path.size() - kMethodSuffix.size()) == kMethodSuffix;
  if (!routed) return Error(404, DefaultMessage(404));
  if (key.empty()) {
    return Error(403,
                 "Method doesn't allow unregistered callers (callers without established identity). "
                 "Please use API Key or other form of API consumer identity to call this API.");
  }
  if (!key_ok) return Error(400, "API key not valid. Please pass a valid API key.", "API_KEY_INVALID");
  if (QueryParam(query, "alt") != "sse")
    return Error(400, "mock-gemini serves streamGenerateContent only with alt=sse.");

  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(request.body(), ec);
  if (ec) return Error(400, InvalidJsonMessage(ec.message()));
  CheckedRequest checked = CheckRequest(body);
  if (checked.error) return Error(checked.error->code, checked.error->message, checked.error->reason);

  // A directive's script replaces these defaults as a whole; the two are not merged here.
  Script script = config_.defaults;
  if (auto words = FindDirective(checked.last_turn_text)) {
    auto parsed = ParseScript(*words);
    if (!parsed) return Error(400, "mock-gemini: " + parsed.error().message());
    script = std::move(*parsed);
  }

  // The path /v1beta/models/m1:streamGenerateContent leaves models/m1 here and m1 after the next
  // step.
  std::string_view model =
      path.substr(kVersionPrefix.size(), path.size() - kVersionPrefix.size() - kMethodSuffix.size());
  if (model.substr(0, 7) == "models/") model.remove_prefix(7);

  Answer answer;
  // Has to run before the status is looked at, since it can change it.
  if (NextTry(script)) {
    answer.drop = true;
    answer.note = "drop [" + script.source + "]";
    return answer;
  }
  if (script.status >= 400) {
    std::string message(script.message.empty() ? DefaultMessage(script.status) : script.message);
    if (script.echokey) message = EchoKey(message, key);
    answer = Error(script.status, message);
    if (!script.retrydelay.empty()) answer.body = ErrorBody(script.status, message, {}, script.retrydelay);
    if (!script.retryafter.empty()) answer.fields = "Retry-After: " + script.retryafter + "\r\n";
  } else if (script.status >= 300) {
    // To this same server, so that a client which follows it shows in the record.
    answer.status = script.status;
    answer.location = "/v1beta/models/redirected:streamGenerateContent?alt=sse";
    answer.body = "<html><body>Moved <a href=\"" + answer.location + "\">here</a>.</body></html>\n";
    answer.note = "redirect";
  } else {
    answer.stream = true;
    answer.status = script.status >= 200 ? script.status : 200;
    answer.note = "stream";
  }
  if (!script.source.empty()) answer.note += " [" + script.source + "]";
  answer.ids = ReplyIds{std::string(model), NewResponseId()};
  if (script.echokey) answer.echoed_key = key;
  // Moved last, because the lines above still read the script.
  answer.script = std::move(script);
  return answer;
}

}  // namespace mock_gemini
