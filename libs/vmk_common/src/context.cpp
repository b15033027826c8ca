#include "vmk_common/context.hpp"

namespace vmk_common {

Context::Context(platform::Platform p)
    : platform(std::move(p)),
      paths(names, platform.users),
      sealer(*platform.machine, *platform.users, *platform.clock, config),
      config(paths, settings, sealer, *platform.host, *platform.network),
      config2(paths, settings, sealer, config),
      local_config(paths, settings),
      ui_options(config2),
      trusted_devices(*platform.clock, sealer, config2),
      temporary_password(config2),
      rendezvous(config2),
      tls(config2) {}

Context& Context::global() {
  static Context* const instance = new Context(platform::linux_platform());
  return *instance;
}

}  // namespace vmk_common
