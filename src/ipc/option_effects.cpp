#include "ipc/option_effects.hpp"

#include "vmk_common/config/socks.hpp"

namespace korvane::ipc {

OptionEffectTargets OptionEffectTargets::global() {
  return OptionEffectTargets{vmk_common::Context::global(), RendezvousMediator::global(),
                             server::AudioService::global()};
}

ServiceOptionsSnapshot snapshot_service_options(vmk_common::Context& context) {
  auto& c2 = context.config2;
  return ServiceOptionsSnapshot{
      c2.get_option("stop-service"),
      context.rendezvous.get_rendezvous_servers(),
      c2.get_option("audio-input"),
      c2.get_option("voice-call-input"),
      c2.get_option("allow-websocket"),
      c2.get_option("disable-udp"),
      c2.get_option("allow-insecure-tls-fallback"),
      c2.get_option("api-server"),
  };
}

void apply_option_side_effects(const ServiceOptionsSnapshot& before, OptionEffectTargets& targets) {
  auto& context = targets.context;
  const auto now = snapshot_service_options(context);
  if (now.allow_insecure_tls_fallback != before.allow_insecure_tls_fallback) {
    context.tls.reset_tls_cache();
    targets.mediator.restart_rendezvous_mediator();
  } else if (now.stop_service != before.stop_service || now.rendezvous_servers != before.rendezvous_servers ||
             now.allow_websocket != before.allow_websocket || now.disable_udp != before.disable_udp ||
             now.api_server != before.api_server) {
    targets.mediator.restart_rendezvous_mediator();
  }
  if (now.audio_input != before.audio_input) targets.audio.request_restart();
  if (now.voice_call_input != before.voice_call_input) {
    targets.audio.set_voice_call_input_and_restart(now.voice_call_input, true);
  }
}

bool is_direct_udp_possible(vmk_common::Context& context) {
  return !vmk_common::config::get_socks(context.config2, context.settings) &&
         context.config2.get_option("allow-websocket") != "Y";
}

}  // namespace korvane::ipc
