// The load run: many concurrent HTTP/1.1 connections on one thread, each
// posting the same request one or more times (kept alive) and reading the
// event stream of every answer with a ResponseReader and an ExchangeCheck.
// Run() blocks the calling thread until every connection has finished or the
// run's time limit has passed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exchange_check.h"

namespace bench {

struct LoadOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/";
  std::string method = "POST";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  Format format = Format::kService;
  bool stamped = false;  // pieces carry the stand-in model's send time
  int connections = 1;
  int exchanges_per_connection = 1;
  double duration_seconds = 0;  // > 0: exchanges go on until this much time has passed
  int ramp_ms = 0;              // connection starts spread evenly over this time
  int expected_pieces = 0;      // 0: at least one
  double timeout_seconds = 120;
};

struct LoadResult {
  int connections = 0;
  int connect_errors = 0;
  std::int64_t exchanges_ok = 0;
  std::int64_t exchanges_failed = 0;
  std::int64_t pieces = 0;        // text pieces received, in all exchanges
  std::int64_t out_of_order = 0;  // pieces that came out of order
  std::int64_t timed_out = 0;     // connections cut at the time limit
  double elapsed_seconds = 0;
  std::vector<std::int64_t> latencies_us;
  std::vector<std::int64_t> received_us;  // parallel to latencies_us
  // Per exchange: from its request written to its first event received (µs).
  std::vector<std::int64_t> first_event_us;
  // The steady state: from the moment every exchange has had its first piece
  // to the end of the first exchange (CLOCK_REALTIME, µs).
  std::int64_t all_live_us = 0;
  std::int64_t first_done_us = 0;
  std::string first_error;
};

LoadResult RunLoad(const LoadOptions& options);

}  // namespace bench
