// Test support: a small blocking HTTP/1.1 client over loopback that shows an
// answer as sent (status, headers, chunks, de-chunked body, raw bytes), and
// the parser it uses; it sends and reads through a RawClient, which comes
// with this header. Single-threaded use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/raw_client.h"

namespace test_support {

struct HttpResponse {
  int status = 0;                              // 0: no status line
  bool complete = false;                       // the whole message, by its framing, is in
  std::string head;                            // status line and header lines, with the empty line
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  bool chunked = false;
  std::vector<std::string> chunks;  // for a chunked body, as they came
  std::string body;                 // de-chunked; what came when cut short
  std::string raw;                  // every byte given to the parser
  size_t size = 0;                  // bytes of the message when complete

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const;  // "" when absent
};

// Parses the response at the start of `raw`. `head_only` for the answer to
// a HEAD request. A body without a length runs to the end of `raw`.
HttpResponse ParseResponse(std::string_view raw, bool head_only = false);

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers = {};  // Host and Connection: close are added
  std::string body = {};  // Content-Length added when not empty or method is POST
};

// Sends one request with "Connection: close" and reads until the peer closes.
// `on_data` sees each block of body-carrying bytes as it arrives.
HttpResponse Fetch(int port, const HttpRequest& request,
                   const std::function<void(const std::string&)>& on_data = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

HttpResponse Get(int port, const std::string& target);
HttpResponse PostJSON(int port, const std::string& target, const std::string& body);

// Sends raw bytes and reads until the peer closes (or timeout).
std::string RawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The bytes of a GET request for `target` on a kept-alive connection, with
// extra header lines (each ending in "\r\n").
std::string GetRequest(const std::string& target, const std::string& extra_headers = "");

// Sends `request` on a fresh connection and gives the first response.
HttpResponse Exchange(int port, const std::string& request, bool head_only = false, bool ipv6 = false);

}  // namespace test_support
