// The process-wide state of the configuration layer, with its platform services injected. The service
// builds one instance and hands it to its composition root; tests build their own with fakes. The
// context owns the components and hands each the few others it reads; none of them sees the whole
// context.
#pragma once

#include "vmk_common/config/config2.hpp"
#include "vmk_common/config/local_config.hpp"
#include "vmk_common/config/main_config.hpp"
#include "vmk_common/config/password_security.hpp"
#include "vmk_common/config/paths.hpp"
#include "vmk_common/config/rendezvous.hpp"
#include "vmk_common/config/settings.hpp"
#include "vmk_common/config/trusted_devices.hpp"
#include "vmk_common/net/tls.hpp"
#include "vmk_common/platform/platform.hpp"

namespace vmk_common {

struct TransportEnvironment;

class Context {
 public:
  explicit Context(platform::Platform platform);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  platform::Platform platform;
  config::AppNames names;
  config::Paths paths;
  config::Settings settings;
  password_security::SecretSealer sealer;
  config::MainConfig config;
  config::SecondaryConfig config2;
  config::LocalConfigStore local_config;
  config::UiOptionsCache ui_options;
  config::TrustedDevices trusted_devices;
  password_security::TemporaryPassword temporary_password;
  config::RendezvousServers rendezvous;
  TlsFallbackMemory tls;
};

// What the transports read from `context` (which outlives it), with the system resolver.
TransportEnvironment transport_environment(Context& context);

}  // namespace vmk_common
