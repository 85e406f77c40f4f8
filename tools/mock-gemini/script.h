// A scripted reply of the stand-in model: what to send and how, parsed from
// "key=value flag ..." words (a "#mock" line in the last turn, or the
// command line's defaults). Plain values; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mock_gemini {

enum class UsageOn { kAll, kFirst, kLast, kNone };

struct Script {
  // What the chunks hold; at most one of text, bigevent, events, chunks.
  std::optional<std::string> text;      // one chunk with this text
  std::optional<std::size_t> bigevent;  // one chunk with a text of this many bytes
  std::optional<int> events;            // benchmark mode: this many one-word chunks
  std::optional<int> chunks;            // chunks of `parts` parts "c<i>p<j> "
  int parts = 1;

  int delay_ms = 30;      // between events
  int firstdelay_ms = 0;  // before the first event
  UsageOn usage = UsageOn::kAll;
  std::string finish = "STOP";             // finishReason of the last chunk
  std::string blockprompt;                 // non-empty: one chunk with this promptFeedback.blockReason
  int status = 0;                          // >= 400: answer that status with Google's error body; 3xx: a redirect;
                                           // 2xx: the streamed reply under that status (204: no body)
  std::vector<int> interim;                // 1xx answers sent before the answer
  std::string message;                     // with status >= 400: the error's message instead of Google's
  std::string type = "text/event-stream";  // Content-Type of a streamed reply
  bool nochunk = false;                    // 200 and an empty body
  bool malformed = false;                  // after the first chunk, an event that is not JSON
  bool cut = false;                        // after the first chunk, reset the connection
  bool errorevent = false;                 // after the first chunk, an error event, then the end
  int stall_ms = 0;                        // after the first chunk, this much silence
  int drip_ms = -1;                        // >= 0: every byte in its own write, this far apart
  std::string sep = "\r\n\r\n";            // after each event's data line
  int split_ms = -1;                       // >= 0: every event in two writes, this far apart
  bool endless = false;                    // the chunks repeated without end, none of them the last
  bool stamp = false;                      // each chunk's text is its send time in microseconds
  bool close = false;                      // the stream ends with the connection, not with a last chunk
  std::string after;                       // sent right behind the answer's end, unasked
  bool endlessext = false;                 // after the first chunk, a size line whose extension never ends
  bool endlesstrailer = false;             // the last chunk's trailer section never ends
  int trailers = 0;                        // trailer fields after the last chunk
  bool echokey = false;                    // error messages repeat the API key the request came with
  // Per request: the i-th request (1-based) carrying these same directive
  // words answers the i-th entry (a status, or "drop": the connection closed
  // before any byte), the last entry once the list runs out.
  std::vector<std::string> tries;
  std::string retryafter;  // non-empty: the Retry-After field of error answers
  int thoughts = 0;        // thinking tokens per chunk, added up as the usage's running totals
  std::string retrydelay;  // non-empty: the RetryInfo retryDelay of error answers ("1s")

  std::string source;  // the words as given, for the log
};

// Parses the words of a directive (without the "#mock" prefix). Unknown keys,
// bad numbers and conflicting content keys are errors.
brinmoor::Result<Script> ParseScript(std::string_view words);

// The words of every "#mock" line in `text`, joined by blanks; nullopt when
// no line is a directive. A directive line is "#mock", optionally after
// blanks, followed by a blank or the end of the line.
std::optional<std::string> FindDirective(std::string_view text);

// %XX sequences decoded; a malformed one is kept as it is.
std::string PercentDecode(std::string_view s);

}  // namespace mock_gemini
