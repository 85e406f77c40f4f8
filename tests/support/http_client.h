// Test support: a minimal blocking HTTP/1.1 client over loopback that
// shows the answer as sent (status, headers, de-chunked body, raw bytes).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct HttpResponse {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
  std::string raw;                             // every byte received
  bool chunked = false;

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host and Connection: close are added
  std::string body;                                          // Content-Length added when not empty or method is POST
};

// Sends one request with "Connection: close" and reads until the peer closes.
// `on_data` sees each block of body-carrying bytes as it arrives.
HttpResponse Fetch(int port, const HttpRequest& request,
                   const std::function<void(const std::string&)>& on_data = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

HttpResponse Get(int port, const std::string& target);
HttpResponse PostJSON(int port, const std::string& target, const std::string& body);

// Sends raw bytes and reads until the peer closes (or timeout).
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Parses a raw HTTP/1.1 response (one, possibly chunked).
HttpResponse ParseResponse(const std::string& raw);

}  // namespace test_support
