/*
 * Rethrows the stored exception so that the catch clauses can sort it; the type name given for
 * other types is the mangled one.
 */
#include "base/exception.h"

#include <cxxabi.h>

#include <typeinfo>

namespace brinmoor {

std::string ExceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return std::string("unknown exception of type ") + (type ? type->name() : "?");
  }
}

}  // namespace brinmoor
