/*
 * Wraps the rest of a request's chain and turns an escaped exception into a written report. The
 * exception is first caught and kept, then sorted by its error text: a broken connection is
 * recorded on the context and marked, while anything else gets a stack listing and status 500. The
 * report is built as one string and handed to the sink in a single call.
 */
#include "http/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <ctime>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "base/ascii.h"
#include "base/exception.h"
#include "base/format.h"
#include "http/mode.h"

namespace brinmoor::http {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

std::string LocalTime(const struct tm& tm, const char* format) {
  char buf[64];
  // strftime gives 0 when the text does not fit the buffer, and the result is then empty.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The frames of the current thread, one per line ("\t#3 <symbol>\n"),
// demangled where the symbol table allows.
std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // The array and its strings are one allocated block, so a single free releases them all. It is
  // null on failure, and raw addresses are printed instead.
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // skip StackTrace itself
    std::string line = symbols ? symbols[i] : Sprintf("%d", reinterpret_cast<std::uintptr_t>(frames[i]));
    // "binary(mangled+0x12) [0x...]": demangle the part in parentheses.
    const size_t open = line.find('('), plus = line.find('+', open);
    // For "app(_Z3foov+0x12)", `open` is 3 and `plus` is 11, so the seven characters between them
    // are demangled and the line becomes "app(foo()+0x12)". A frame without a name, "app(+0x12)",
    // is left as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      int status = 0;
      char* name = abi::__cxa_demangle(line.substr(open + 1, plus - open - 1).c_str(), nullptr, nullptr, &status);
      if (status == 0 && name) line = line.substr(0, open + 1) + name + line.substr(plus);
      std::free(name);
    }
    out.append("\t#").append(std::to_string(i)).append(" ").append(line).append("\n");
  }
  std::free(static_cast<void*>(symbols));
  return out;
}

}  // namespace

std::string DumpRequest(const Context::Request& request) {
  std::string out;
  out.append(request.method_string()).append(" ").append(request.target()).append(" HTTP/");
  // The version is major times ten plus minor: 11 prints as "1.1".
  out.append(std::to_string(request.version() / 10)).append(".").append(std::to_string(request.version() % 10));
  out.append("\r\n");
  for (const auto& field : request) {
    out.append(field.name_string()).append(": ");
    if (field.name() == boost::beast::http::field::authorization) {
      out.append("*");
    } else {
      out.append(field.value());
    }
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

bool IsBrokenConnection(const std::exception_ptr& error) {
  std::string text;
  try {
    // Rethrowing gives access to the exception's type, so `error` must not be null. Neither
    // system_error class derives from the other, so each needs its own handler.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    text = e.code().message();
  } catch (const std::system_error& e) {
    text = e.code().message();
  } catch (...) {
    return false;
  }
  text = LowerAscii(text);
  return text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
}

Middleware Recovery() { return RecoveryWithWriter(StderrSink()); }

Middleware RecoveryWithWriter(std::shared_ptr<Sink> out) {
  return [out](Context& c, Next next) -> asio::awaitable<void> {
    // Holds the exception beyond the catch block; null afterwards means that the chain ended
    // normally.
    std::exception_ptr failure;
    std::string stack;
    try {
      co_await next();
    } catch (...) {
      failure = std::current_exception();
      stack = StackTrace();
    }
    if (!failure) co_return;

    const time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    std::string report = "\n\n";
    report.append(kRed).append(LocalTime(tm, "%Y/%m/%d %H:%M:%S")).append(" ");
    const std::string text = ExceptionText(failure);
    if (IsBrokenConnection(failure)) {
      // The client is gone: nothing more can be sent.
      report.append(text).append("\n").append(DumpRequest(c.Req())).append(kReset);
      c.AddError(text);
      c.MarkBroken();
    } else {
      report.append("[Recovery] ").append(LocalTime(tm, "%Y/%m/%d - %H:%M:%S")).append(" panic recovered:\n");
      // The request is dumped here in debug mode only, whereas the broken-connection report
      // includes it in every mode.
      if (IsDebugging()) report.append(DumpRequest(c.Req())).append("\n");
      report.append(text).append("\n").append(stack).append(kReset);
      c.Status(500);  // stays as sent when the answer has begun
    }
    report.append("\n");
    (void)out->Write(report);
  };
}

}  // namespace brinmoor::http
