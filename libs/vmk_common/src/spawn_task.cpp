/*
 * Logs the exception a task ended with, with its text when it is a standard one; a null pointer
 * logs nothing.
 */
#include "vmk_common/spawn_task.hpp"

#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"

namespace vmk_common {

void LogEscapedException::operator()(std::exception_ptr thrown) const {
  if (!thrown) return;
  if (const auto text = standard_exception_text(thrown)) {
    VMK_ERROR(target_, "Task {} ended by an exception: {}", task_, *text);
  } else {
    VMK_ERROR(target_, "Task {} ended by an exception of unknown type", task_);
  }
}

}  // namespace vmk_common
