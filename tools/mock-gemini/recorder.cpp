/*
 * Turns a received request into one line of JSON and appends it to a log file. Open must succeed
 * before Record writes anything; without it Record returns success and does nothing. Record builds
 * the line as a JSON object, passing the target through RedactTarget, and hands over the finished
 * text in one piece.
 */
#include "recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>

#include "base/ascii.h"
#include "base/sink.h"

namespace mock_gemini {

namespace json = boost::json;

Recorder::~Recorder() {
  if (fd_ >= 0) close(fd_);
}

brinmoor::Error Recorder::Open(const std::string& path) {
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return brinmoor::Error::FromErrno(errno, "open", path);
  return {};
}

brinmoor::Error Recorder::Record(const Request& request, bool key_ok) {
  if (fd_ < 0) return {};
  json::object headers;
  for (const auto& field : request.base()) {
    const std::string name = brinmoor::LowerAscii(field.name_string());
    std::string value = name == "x-goog-api-key" ? "<redacted>" : std::string(field.value());
    // A repeated header is joined as "a, b"; plain assignment would keep just the last value.
    if (auto* seen = headers.if_contains(name)) {
      std::string joined(seen->get_string());
      *seen = joined + ", " + value;
    } else {
      headers[name] = value;
    }
  }
  json::object line;
  line["method"] = std::string(request.method_string());
  line["target"] = RedactTarget(request.target());
  line["headers"] = std::move(headers);
  boost::system::error_code ec;
  json::value body = json::parse(request.body(), ec);
  // A body that isn't JSON is kept as a string, so a malformed request is still recorded.
  line["body"] = ec ? json::value(request.body()) : std::move(body);
  line["keyOk"] = key_ok;
  std::string text = json::serialize(line);
  text += '\n';
  return brinmoor::WriteAll(fd_, text, "record");
}

std::string RedactTarget(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  // Parameters keep their order and empty ones survive, so "a&&b" comes out unchanged; the loop
  // ends at the piece with no '&' after it.
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (param.substr(0, 4) == "key=")
      out += "key=<redacted>";
    else
      out += param;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace mock_gemini
