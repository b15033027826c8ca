// The text of an exception that escaped a task or a thread body, for its log line.
#pragma once

#include <exception>
#include <string>

namespace vmk_common {

// what() of a standard exception, "unknown exception" for anything else; "" for no exception.
std::string exception_text(const std::exception_ptr& e);

}  // namespace vmk_common
