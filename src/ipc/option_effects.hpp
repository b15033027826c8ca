// What follows a change of the service's options: the option values that drive running machinery are
// snapshotted before a change and compared after it.
#pragma once

#include <string>
#include <vector>

#include "rendezvous_mediator.hpp"
#include "server/audio_service.hpp"
#include "vmk_common/context.hpp"

namespace korvane::ipc {

struct ServiceOptionsSnapshot {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;
};

// The machinery a change may restart.
struct OptionEffectTargets {
  vmk_common::Context& context;
  RendezvousMediator& mediator;
  server::AudioService& audio;

  static OptionEffectTargets global();
};

ServiceOptionsSnapshot snapshot_service_options(vmk_common::Context& context);
void apply_option_side_effects(const ServiceOptionsSnapshot& before, OptionEffectTargets& targets);

// No proxy and no WebSocket-only connectivity.
bool is_direct_udp_possible(vmk_common::Context& context);

}  // namespace korvane::ipc
