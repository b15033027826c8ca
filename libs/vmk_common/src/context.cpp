/*
 * Builds the configuration services around one platform and gives the transport layer callbacks
 * into them.
 */
#include "vmk_common/context.hpp"

#include "vmk_common/config/socks.hpp"
#include "vmk_common/net/transport_environment.hpp"

namespace vmk_common {

// Members are built in their declaration order, not the order of this list. sealer and config take
// each other, so the first one built must not use the other in its constructor.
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

TransportEnvironment transport_environment(Context& context) {
  TransportEnvironment env;
  // The callbacks and the tls pointer refer to context, which must outlive env.
  env.get_option = [&context](std::string_view key) { return context.config2.get_option(key); };
  env.get_socks = [&context] { return config::get_socks(context.config2, context.settings); };
  env.get_rendezvous_server = [&context] { return context.rendezvous.get_rendezvous_server(); };
  env.tls = &context.tls;
  return env;
}

}  // namespace vmk_common
