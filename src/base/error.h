// Error values and Result<T>: a failing operation gives an Error beside (or
// instead of) its result, and the caller decides. An Error is cheap to copy
// (shared, immutable) and may wrap a cause, as "context: %w" does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brinmoor {

class Error {
 public:
  Error() = default;  // "no error"
  explicit Error(std::string message, Error cause = {}, int code = 0);

  // The error of a failed system call, in the form "<op> <path>: <reason>",
  // e.g. "open agents/x/agent.json: no such file or directory".
  static Error FromErrno(int errnum, std::string_view op, std::string_view path);

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& message() const;
  // The wrapped error, or "no error".
  Error cause() const;
  // The errno value of a system error anywhere in the chain, 0 when none.
  int code() const;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    int code;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Requires !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace brinmoor
