// The checks the API makes on a GenerateContentRequest body before it
// answers: JSON syntax, known field names, non-empty text parts, valid roles
// and enum names. Pure functions; any thread.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mock_gemini {

// An error answer as the API gives it.
struct ApiError {
  int code = 400;
  std::string message;
  std::string reason;  // ErrorInfo reason, empty for none
};

// A checked request: the error the API would answer, or the text of the last
// turn of `contents` (its text parts joined by line feeds).
struct CheckedRequest {
  std::optional<ApiError> error;
  std::string last_turn_text;
};

// Requires `body` to be the parsed request body.
CheckedRequest CheckRequest(const boost::json::value& body);

// The message the API gives for a body that is not JSON.
std::string InvalidJsonMessage(std::string_view detail);

}  // namespace mock_gemini
