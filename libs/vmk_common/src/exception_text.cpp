/*
 * Gets text from a captured exception by rethrowing and catching it; a null pointer gives no text,
 * and a type outside std::exception a fixed one.
 */
#include "vmk_common/exception_text.hpp"

namespace vmk_common {

std::optional<std::string> standard_exception_text(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return std::nullopt;
  }
}

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return {};
  return standard_exception_text(e).value_or("unknown exception");
}

}  // namespace vmk_common
