/*
 * Builds HTTP/1.1 requests, sends them over a RawClient and turns the bytes that come back into an
 * HttpResponse. Fetch, with Get and PostJSON on top of it, asks the peer to close and parses once
 * at the end, while Exchange sends bytes the caller made and stops at the first complete response.
 * ParseResponse keeps nothing between calls, so a reader can run it again on a growing buffer
 * until complete turns true.
 */
#include "support/http_client.h"

#include <cstdlib>

#include "base/ascii.h"

namespace test_support {

using brinmoor::LowerAscii;

std::string HttpResponse::Header(const std::string& name) const {
  auto it = headers.find(LowerAscii(name));
  return it == headers.end() ? "" : it->second;
}

HttpResponse ParseResponse(std::string_view raw, bool head_only) {
  HttpResponse r;
  r.raw = std::string(raw);
  const size_t end = raw.find("\r\n\r\n");
  // Without a full head only raw is filled: status stays 0 and complete false, so a caller that is
  // still reading knows to go on.
  if (end == std::string_view::npos || !raw.starts_with("HTTP/")) return r;
  r.head = std::string(raw.substr(0, end + 4));
  // In "HTTP/1.1 404 Not Found" the first space is at index 8, so atoi starts at 9 and stops after
  // 404.
  r.status = std::atoi(r.head.c_str() + r.head.find(' ') + 1);
  for (size_t pos = raw.find("\r\n") + 2; pos < end;) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string_view line = raw.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers[LowerAscii(line.substr(0, colon))] = std::string(value);
    }
    pos = eol + 2;
  }
  size_t pos = end + 4;
  // Tested before the framing headers, because these answers have no body whatever the headers
  // say: the answer to a HEAD may state a Content-Length for bytes that are not sent.
  if (head_only || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
    r.complete = true;
    r.size = pos;
  } else if (LowerAscii(r.Header("transfer-encoding")) == "chunked") {
    r.chunked = true;
    while (true) {
      const size_t eol = raw.find("\r\n", pos);
      if (eol == std::string_view::npos) break;
      // strtoul stops at the first character that is not a hex digit, so a size line "1a;x=y"
      // gives 26.
      const size_t n = std::strtoul(std::string(raw.substr(pos, eol - pos)).c_str(), nullptr, 16);
      if (n == 0) {
        r.complete = raw.size() >= eol + 4;
        r.size = eol + 4;
        break;
      }
      r.chunks.emplace_back(raw.substr(eol + 2, n));  // as much of it as came
      r.body += r.chunks.back();
      // The next size line starts after the data and its line end: for "5\r\nhello\r\n" at offset
      // 0, eol is 1 and pos becomes 10. Short of that, complete stays false.
      if (raw.size() < eol + 2 + n + 2) break;
      pos = eol + 2 + n + 2;
    }
  } else if (r.Has("content-length")) {
    const size_t n = std::strtoul(r.Header("content-length").c_str(), nullptr, 10);
    r.body = std::string(raw.substr(pos, n));
    r.complete = raw.size() >= pos + n;
    r.size = pos + n;
  } else {
    r.body = std::string(raw.substr(pos));
    r.complete = true;
    r.size = raw.size();
  }
  if (!r.complete) r.size = 0;
  return r;
}

HttpResponse Fetch(int port, const HttpRequest& request, const std::function<void(const std::string&)>& on_data,
                   std::chrono::milliseconds timeout) {
  RawClient client(port, {.must_connect = false, .on_data = on_data});
  if (!client.connected()) return {};
  std::string req = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : request.headers) req += k + ": " + v + "\r\n";
  // A POST with an empty body still states "Content-Length: 0".
  if (!request.body.empty() || request.method == "POST") {
    req += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  req += "\r\n" + request.body;
  client.Send(req);
  return ParseResponse(client.ReadAll(timeout));
}

HttpResponse Get(int port, const std::string& target) {
  HttpRequest r;
  r.target = target;
  return Fetch(port, r);
}

HttpResponse PostJSON(int port, const std::string& target, const std::string& body) {
  HttpRequest r;
  r.method = "POST";
  r.target = target;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  return Fetch(port, r);
}

std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  RawClient client(port, {.must_connect = false});
  if (!client.connected()) return "";
  client.Send(bytes);
  return client.ReadAll(timeout);
}

std::string GetRequest(const std::string& target, const std::string& extra_headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers + "\r\n";
}

HttpResponse Exchange(int port, const std::string& request, bool head_only, bool ipv6) {
  RawClient client(port, {.ipv6 = ipv6});
  client.Send(request);
  return client.ReadResponse(head_only);
}

}  // namespace test_support
