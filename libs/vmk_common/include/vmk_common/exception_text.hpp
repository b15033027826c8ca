// The text of an exception that escaped a task or a thread body, for its log line.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace vmk_common {

// what() of a standard exception, "unknown exception" for anything else; "" for no exception.
std::string exception_text(const std::exception_ptr& e);

// what() of a standard exception; nothing for an exception of another type or for no exception. For a
// log line that words an exception of unknown type differently.
std::optional<std::string> standard_exception_text(const std::exception_ptr& e);

}  // namespace vmk_common
