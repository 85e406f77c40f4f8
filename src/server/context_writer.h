// The exchange's writer over the chat's HTTP answer: each block goes out as
// one chunk at once, except blocks written with more to follow, which are
// held and go out with the next as one chunk (one write for a burst of
// events). A write that the socket takes at once costs no suspension.
//
// Threads: the answer's connection strand only, as the Context.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "exchange/limits.h"
#include "exchange/response_writer.h"
#include "http/context.h"

namespace brinmoor::server {

class ContextWriter final : public exchange::ResponseWriter {
 public:
  // The most bytes held for one write; a burst larger than this goes out in parts.
  static constexpr std::size_t kHoldBytes = 16u << 10;
  // The room kept for the next burst; more is given back, so that thousands
  // of open streams do not each keep the room of their largest burst.
  static constexpr std::size_t kKeptBytes = 2u << 10;

  // `c` outlives the writer.
  explicit ContextWriter(http::Context& c) : c_(c) {}
  ContextWriter(const ContextWriter&) = delete;
  ContextWriter& operator=(const ContextWriter&) = delete;

  void Refuse(const exchange::RefusedAnswer& refused) override;
  void OpenEventStream() override;
  boost::asio::awaitable<Error> Write(std::string_view bytes) override;
  boost::asio::awaitable<void> Flush() override;
  bool TryWrite(std::string_view bytes, bool more, Error& err) override;
  boost::asio::awaitable<Error> WriteRest(std::string_view bytes) override;
  void WatchClientGone(std::function<void()> on_gone) override;
  void StopWatchingClient() override;

 private:
  // Empties the held blocks, keeping up to kKeptBytes of room for the next.
  void Release();

  http::Context& c_;
  std::string held_;  // blocks written with more to follow, not yet sent
};

// The answer to a chat that a limit refuses.
void AnswerRefused(http::Context& c, const exchange::RefusedAnswer& refused);

}  // namespace brinmoor::server
