// Router: finds the route of a method and a decoded path. Patterns are
// "/"-separated segments: fixed text, ":name" (one non-empty segment) or, last,
// "*name" (the whole rest of the path from its "/", never empty). A fixed
// segment is tried before a parameter, and a parameter before a catch-all;
// when a fixed branch leads nowhere the search falls back to the others.
// Matching is case-sensitive on the path as given (not cleaned).
//
// Threads: Add on the start-up thread; Find from any thread afterwards.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brinmoor::http {

class Router {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Match {
    std::size_t value;
    Params params;
  };

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `pattern` (starts with "/") for `method`; fails on a bad
  // pattern or when the same route is registered twice.
  Error Add(std::string_view method, std::string_view pattern, std::size_t value);

  std::optional<Match> Find(std::string_view method, std::string_view path) const;

  // The methods with a route for `path`, in name order; HEAD wherever GET
  // is (a GET route answers HEAD). Empty when no method has one.
  std::vector<std::string> AllowedMethods(std::string_view path) const;

  // When `path` has no route of `method` but would have one with a "/" added
  // or removed at its end, that path ("/" itself is never redirected).
  std::optional<std::string> TrailingSlashRedirect(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

}  // namespace brinmoor::http
