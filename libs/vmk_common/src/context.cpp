#include "vmk_common/context.hpp"

namespace vmk_common {

Context::Context(platform::Platform p)
    : platform(std::move(p)),
      paths(names, platform.users),
      sealer(*this),
      config(*this),
      config2(*this),
      local_config(*this),
      ui_options(config2),
      trusted_devices(*this),
      temporary_password(*this),
      rendezvous(*this),
      tls(*this) {}

Context& Context::global() {
  static Context* const instance = new Context(platform::linux_platform());
  return *instance;
}

}  // namespace vmk_common
