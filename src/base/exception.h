// What an exception says, for the one record that reports a failure caught
// at the edge of a connection, a handler or an exchange. Any thread.
#pragma once

#include <exception>
#include <string>

namespace brinmoor {

// The exception's what(), or "unknown exception of type <type>" for one that
// is not a std::exception. `failure` must not be null.
std::string ExceptionText(const std::exception_ptr& failure);

}  // namespace brinmoor
