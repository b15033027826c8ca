#include "server/audio_service.hpp"

#include "vmk_common/log/log.hpp"

namespace korvane::server {
namespace {

constexpr std::string_view kTarget = "libkorvane::server::audio_service";

}  // namespace

std::optional<std::string> AudioService::get_voice_call_input() {
  std::lock_guard lock(mutex_);
  return voice_call_input_device_;
}

void AudioService::set_voice_call_input_and_restart(std::optional<std::string> device, bool force) {
  {
    // Check and set in one go, or two unforced callers could both find no device and both set one.
    std::lock_guard lock(mutex_);
    if (!force && voice_call_input_device_) return;
    if (voice_call_input_device_ == device) return;
    voice_call_input_device_ = std::move(device);
  }
  request_restart();
}

void AudioService::request_restart() {
  VMK_INFO(kTarget, "restart the audio service, freezing now...");
  if (!restart_requested_.load()) restart_requested_.store(true);
}

}  // namespace korvane::server
