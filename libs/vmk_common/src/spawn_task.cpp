#include "vmk_common/spawn_task.hpp"

#include "vmk_common/log/log.hpp"

namespace vmk_common {

void LogEscapedException::operator()(std::exception_ptr thrown) const {
  if (!thrown) return;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    VMK_ERROR(target_, "Task {} ended by an exception: {}", task_, e.what());
  } catch (...) {
    VMK_ERROR(target_, "Task {} ended by an exception of unknown type", task_);
  }
}

}  // namespace vmk_common
