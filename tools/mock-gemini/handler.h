// The stand-in model's decision for one request: route, key check, body
// checks and the scripted reply, as an Answer that the connection plays.
// Used from the io thread only.
#pragma once

#include <map>
#include <string>

#include "recorder.h"
#include "reply.h"
#include "script.h"

namespace mock_gemini {

struct Config {
  std::string key_expected;  // empty: any non-empty key is accepted
  Script defaults;           // the reply when the last turn holds no directive
  bool quiet = false;        // no log line per request
};

// What to answer one request with.
struct Answer {
  int status = 200;
  std::string body;        // the whole body of an error answer or a redirect
  std::string location;    // a redirect's target
  bool stream = false;     // a 200 event stream played from `script`
  Script script;           // shape and pacing
  std::string echoed_key;  // with echokey: the key that error messages repeat
  std::string fields;      // extra head fields of an error answer ("Retry-After: 1\r\n")
  bool drop = false;       // close the connection without a byte
  ReplyIds ids;
  std::string note;  // what the log line says about it
};

class Handler {
 public:
  Handler(Config config, Recorder& recorder) : config_(std::move(config)), recorder_(recorder) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Records the request, logs it and decides the answer.
  Answer Decide(const Request& request);

  // Logs a streamed answer that the client closed before its end, after
  // `events` whole events: "stream closed by the client after N events".
  void StreamClosed(int events) const;

 private:
  Answer Route(const Request& request, const std::string& key, bool key_ok);
  // Applies the `tries` entry of this request to `script`; true for "drop".
  bool NextTry(Script& script);

  Config config_;
  std::map<std::string, std::size_t> tries_seen_;  // requests so far, by directive words
  Recorder& recorder_;
};

}  // namespace mock_gemini
