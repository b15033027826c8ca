// The text of an exception that escaped a task or a thread body, for its log line.
#pragma once

#include <exception>
#include <string>

namespace korvane::common {

inline std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace korvane::common
