// The audio service's restart request and the chosen voice-call input device. The audio service itself
// runs in the user-side processes; the service only raises the request.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::server {

class AudioService {
 public:
  std::optional<std::string> get_voice_call_input();
  // Unforced, it only sets a device while none is chosen. A change raises the restart request.
  void set_voice_call_input_and_restart(std::optional<std::string> device, bool force);
  // Raises the restart request (logged); the flag stays set until the audio service takes it.
  void request_restart();
  bool restart_requested() const { return restart_requested_.load(); }

 private:
  std::mutex mutex_;
  std::optional<std::string> voice_call_input_device_;
  std::atomic<bool> restart_requested_{false};  // AUDIO_RESTART_REQUESTED
};

}  // namespace korvane::server
