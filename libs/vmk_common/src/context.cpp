#include "vmk_common/context.hpp"

namespace vmk_common {

Context::Context(platform::Platform p)
    : platform(std::move(p)), paths(names, platform.users), sealer(*this), config(*this) {}

Context& Context::global() {
  static Context* const instance = new Context(platform::linux_platform());
  return *instance;
}

}  // namespace vmk_common
