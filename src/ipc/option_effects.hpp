// What follows a change of the service's options: the option values that drive running machinery are
// snapshotted before a change and compared after it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rendezvous_mediator.hpp"
#include "server/audio_service.hpp"
#include "vmk_common/config/config2.hpp"
#include "vmk_common/config/rendezvous.hpp"
#include "vmk_common/net/tls.hpp"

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

// Where the options are read, and the machinery a change may restart.
struct OptionEffectTargets {
  vmk_common::config::SecondaryConfig& options;
  vmk_common::config::RendezvousServers& rendezvous;
  vmk_common::TlsFallbackMemory& tls;
  RendezvousMediator& mediator;
  server::AudioService& audio;
};

ServiceOptionsSnapshot snapshot_service_options(vmk_common::config::SecondaryConfig& options,
                                                vmk_common::config::RendezvousServers& rendezvous);
void apply_option_side_effects(const ServiceOptionsSnapshot& before, OptionEffectTargets& targets);

// No proxy (`socks`, the effective proxy setting) and no WebSocket-only connectivity.
bool is_direct_udp_possible(const std::optional<vmk_common::config::Socks5Server>& socks,
                            vmk_common::config::SecondaryConfig& options);

}  // namespace korvane::ipc
