/*
 * Reads the options again after a change and restarts the mediator or audio only where a value
 * differs from the earlier snapshot, which must therefore be taken before the change is stored.
 */
#include "ipc/option_effects.hpp"

namespace korvane::ipc {

ServiceOptionsSnapshot snapshot_service_options(vmk_common::config::SecondaryConfig& options,
                                                vmk_common::config::RendezvousServers& rendezvous) {
  // Filled by position, so the order must match the struct's members; two swapped strings would
  // still compile.
  return ServiceOptionsSnapshot{
      options.get_option("stop-service"),
      rendezvous.get_rendezvous_servers(),
      options.get_option("audio-input"),
      options.get_option("voice-call-input"),
      options.get_option("allow-websocket"),
      options.get_option("disable-udp"),
      options.get_option("allow-insecure-tls-fallback"),
      options.get_option("api-server"),
  };
}

void apply_option_side_effects(const ServiceOptionsSnapshot& before, OptionEffectTargets& targets) {
  const auto now = snapshot_service_options(targets.options, targets.rendezvous);
  // Tested first so that the mediator restarts once, after the cache reset, even if other options
  // changed too.
  if (now.allow_insecure_tls_fallback != before.allow_insecure_tls_fallback) {
    targets.tls.reset_tls_cache();
    targets.mediator.restart_rendezvous_mediator();
  } else if (now.stop_service != before.stop_service || now.rendezvous_servers != before.rendezvous_servers ||
             now.allow_websocket != before.allow_websocket || now.disable_udp != before.disable_udp ||
             now.api_server != before.api_server) {
    targets.mediator.restart_rendezvous_mediator();
  }
  // Independent of the chain above: one change can restart the mediator and also reach both audio
  // calls.
  if (now.audio_input != before.audio_input) targets.audio.request_restart();
  if (now.voice_call_input != before.voice_call_input) {
    targets.audio.set_voice_call_input_and_restart(now.voice_call_input, true);
  }
}

bool is_direct_udp_possible(const std::optional<vmk_common::config::Socks5Server>& socks,
                            vmk_common::config::SecondaryConfig& options) {
  // Only an exact "Y" rules UDP out; "N" or "y" does not.
  return !socks && options.get_option("allow-websocket") != "Y";
}

}  // namespace korvane::ipc
