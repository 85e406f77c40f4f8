// The reply stream's errors never carry the API key, wherever a model (or a
// gateway in its place) puts it: in a JSON error body, in a body that is no
// JSON and is cut short for the record with the key across the cut, in an
// error event of the stream.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "gemini/client.h"
#include "support/scripted_server.h"

namespace brinmoor::gemini {
namespace {

constexpr std::string_view kKey = "k3y-SECRET-7f3a9c2e81d4aa";

std::string Answer(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The error that ends the reply to one request that `answer` answers.
std::string ReplyError(const std::string& answer) {
  test_support::ScriptedServer model([&](test_support::Peer& peer, int) {
    if (!peer.ReadRequest().empty()) peer.Send(answer);
  });
  auto http = net::Client::New({});
  EXPECT_TRUE(http.ok());
  ModelApiOptions options;
  options.BaseURL = "http://127.0.0.1:" + std::to_string(model.port());
  options.ApiKey = std::string(kKey);
  auto api = ModelApi::New(*http, options);
  EXPECT_TRUE(api.ok());
  Result<ModelClient> client = OpenModelClient(api->get());
  EXPECT_TRUE(client.ok());
  ReplyStream stream = client->StreamReply("m", ModelSettings{}, {}, {Part{"hi"}});
  asio::io_context io(1);
  auto error = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        for (;;) {
          Result<std::optional<GenerateContentResponse>> next = co_await stream.NextChunk();
          if (!next.ok()) co_return next.error().message();
          if (!next->has_value()) co_return "no error";
        }
      },
      asio::use_future);
  io.run();
  return error.get();
}

TEST(KeyRedaction, TheKeyIsRedactedWhereverTheAnswerPutsIt) {
  const std::string filler(505, 'x');  // the key then runs across the 512 bytes kept of a raw body
  const struct {
    const char* name;
    std::string answer;
    std::string error;
  } cases[] = {
      {"a JSON error body",
       Answer("400 Bad Request", "application/json",
              R"({"error":{"code":400,"message":"API key )" + std::string(kKey) +
                  R"( not valid","status":"INVALID_ARGUMENT"}})"),
       "model API answered status 400: INVALID_ARGUMENT: API key [redacted] not valid"},
      {"a body that is no JSON", Answer("502 Bad Gateway", "text/plain", filler + std::string(kKey) + " refused"),
       "model API answered status 502: " + filler + "[redact..."},
      {"an error event",
       Answer("200 OK", "text/event-stream",
              R"(data: {"error":{"code":503,"message":"overloaded, key )" + std::string(kKey) +
                  R"(","status":"UNAVAILABLE"}})"
                  "\r\n\r\n"),
       "model API error: 503 UNAVAILABLE: overloaded, key [redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = ReplyError(c.answer);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find(kKey.substr(0, 7)), std::string::npos);
  }
}

}  // namespace
}  // namespace brinmoor::gemini
