/*
 * Keeps an error as a shared, immutable chain of message, cause and code; a null chain is "no
 * error", with an empty message and code 0.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace brinmoor {

Error::Error(std::string message, Error cause, int code)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), std::move(cause.impl_), code})) {}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  // The cause holds the bare reason, without operation and path, and carries the same code.
  return Error(std::move(msg), Error(ErrnoText(errnum), {}, errnum), errnum);
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return impl_ ? impl_->message : kEmpty;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

int Error::code() const {
  // The outermost non-zero code wins, so a wrapper without one shows its cause's.
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p->code != 0) return p->code;
  }
  return 0;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // This strerror_r returns the text's address, which need not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace brinmoor
