/*
 * Checks how a browser's message list becomes the history and new message for the model, and how
 * these and the model settings end up in the request body. The body test joins both steps: it
 * appends the new message to the history as a user turn, then compares the whole JSON text, so key
 * order and escaping count too.
 */
#include "exchange/chat_turns.h"

#include <gtest/gtest.h>

#include "gemini/request.h"

namespace brinmoor::exchange {
namespace {

using gemini::Content;
using gemini::Part;
using Msgs = std::vector<json::OpenAIMessage>;

Content Turn(std::string role, std::string text) { return Content{std::move(role), {Part{std::move(text)}}}; }

TEST(BuildTurns, OpeningPromptFirstLastTurnIsTheNewMessage) {
  struct Case {
    const char* name;
    Msgs messages;
    std::vector<Content> history;
    std::string message;
  };
  // System messages are dropped before the last one is picked, so in "system last" A becomes the
  // new message and only P stays in the history. With nothing left, P itself is the message and
  // the history is empty. The role match is exact: "System" and "system " are kept as ordinary
  // turns.
  const Case cases[] = {
      {"conversation",
       {{"user", "A"}, {"model", "B"}, {"user", "C"}},
       {Turn("user", "P"), Turn("user", "A"), Turn("model", "B")},
       "C"},
      {"empty", {}, {}, "P"},
      {"only system", {{"system", "S1"}, {"system", "S2"}}, {}, "P"},
      {"system last", {{"user", "A"}, {"system", "B"}}, {Turn("user", "P")}, "A"},
      {"ends with model", {{"user", "A"}, {"model", "B"}}, {Turn("user", "P"), Turn("user", "A")}, "B"},
      {"roles passed unchanged",
       {{"System", "a"}, {"system ", "b"}, {"", "c"}, {"assistant", "d"}, {"user", "e"}},
       {Turn("user", "P"), Turn("System", "a"), Turn("system ", "b"), Turn("", "c"), Turn("assistant", "d")},
       "e"},
      {"empty content kept",
       {{"user", ""}, {"model", ""}, {"user", "x"}},
       {Turn("user", "P"), Turn("user", ""), Turn("model", "")},
       "x"},
  };
  for (const Case& c : cases) {
    Turns t = BuildTurns("P", c.messages);
    EXPECT_EQ(t.history, c.history) << c.name;
    EXPECT_EQ(t.message, std::vector<Part>{Part{c.message}}) << c.name;
  }
}

TEST(NewModelSettings, RequestBodyOfAnExchange) {
  Turns t = BuildTurns("Introduce yourself.", {{"user", "Hi"}, {"model", ""}, {"user", "Again <3"}});
  // This moves the parts out of t.message, so only t.history may be used afterwards.
  t.history.push_back(Content{"user", std::move(t.message)});
  EXPECT_EQ(gemini::BuildRequestBody(NewModelSettings("You are Ada."), t.history),
            R"({"contents":[{"role":"user","parts":[{"text":"Introduce yourself."}]},)"
            R"({"role":"user","parts":[{"text":"Hi"}]},)"
            R"({"role":"user","parts":[{"text":"Again \u003c3"}]}],)"
            R"("systemInstruction":{"role":"user","parts":[{"text":"You are Ada."}]},)"
            R"("safetySettings":[{"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_ONLY_HIGH"},)"
            R"({"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_ONLY_HIGH"},)"
            R"({"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_ONLY_HIGH"},)"
            R"({"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"}],)"
            R"("generationConfig":{"candidateCount":1,"temperature":0.8}})");
}

// The key itself must be missing; an instruction with an empty text would fail this test.
TEST(NewModelSettings, EmptySystemPromptSendsNoInstruction) {
  const std::string body = gemini::BuildRequestBody(NewModelSettings(""), {Turn("user", "x")});
  EXPECT_EQ(body.find("systemInstruction"), std::string::npos) << body;
}

}  // namespace
}  // namespace brinmoor::exchange
