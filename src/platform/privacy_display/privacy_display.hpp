// The machine side of privacy mode: every online display is blacked out by saving its gamma tables
// (keyed by display UUID) and setting all-zero ones, and an event tap at the HID level swallows the
// hardware mouse and keyboard input while the program's own injected events pass. While it is on,
// added, removed and re-moded displays are kept dark, and a display that cannot be blacked out ends
// privacy mode as a whole. Messages go to the system log.
//
// Threads: the tap, the blackout monitor and the deferred shutdown live on the main queue. A caller on
// another thread has its whole MacSetPrivacyMode run on the main queue, so it never holds the display
// lock while waiting for the queue, whose own work takes that lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device_platform/displays.hpp"
#include "device_platform/event_taps.hpp"
#include "device_platform/main_queue.hpp"
#include "device_platform/system_log.hpp"
#include "vmk_common/platform/platform.hpp"

namespace korvane::platform::privacy_display {

using device_platform::DisplayId;

// Mouse buttons, moves and drags, keys, the scroll wheel and other mouse buttons; not modifier-flag
// changes or tablet events.
inline constexpr device_platform::EventMask kPrivacyEventMask = 0x0E400CFE;

inline constexpr std::uint64_t kMonitorTickMs = 200;
inline constexpr std::uint64_t kMonitorWindowMs = 5000;

struct PrivacyDisplayState {
  bool active = false;
  bool shutdown_requested = false;
  bool monitor_running = false;
  device_platform::TapId event_tap = 0;
  device_platform::RunLoopSourceId event_tap_source = 0;
  // Monotonic milliseconds of the latest monitor start.
  std::uint64_t monitor_start_ms = 0;
  // Per display UUID: its red, green and blue tables of n entries each, one after the other.
  std::map<std::string, std::vector<float>> saved_gamma;
};

struct PrivacyDisplayDeps {
  std::shared_ptr<device_platform::Displays> displays;
  std::shared_ptr<device_platform::EventTaps> event_taps;
  std::shared_ptr<device_platform::MainQueue> main_queue;
  std::shared_ptr<device_platform::SystemLog> system_log;
  std::shared_ptr<vmk_common::platform::Clock> clock;  // its steady clock times the blackout monitor
};

class PrivacyDisplay : public std::enable_shared_from_this<PrivacyDisplay> {
 public:
  static std::shared_ptr<PrivacyDisplay> create(PrivacyDisplayDeps deps);
  ~PrivacyDisplay();
  PrivacyDisplay(const PrivacyDisplay&) = delete;
  PrivacyDisplay& operator=(const PrivacyDisplay&) = delete;

  // True when the requested state holds afterwards. Any thread.
  bool MacSetPrivacyMode(bool on);
  // "" when the display has no UUID.
  std::string display_uuid_string(DisplayId display);

  static device_platform::Event* privacy_event_tap_callback(device_platform::TapId tap,
                                                            device_platform::EventType type,
                                                            device_platform::Event* event, void* user_info);
  static void DisplayReconfigurationCallback(DisplayId display, std::uint32_t flags, void* user_info);

  PrivacyDisplayState state() const;

 private:
  explicit PrivacyDisplay(PrivacyDisplayDeps deps);

  // Everything below runs with privacy_display_lock_ held, except the tap callback.
  bool set_on_main(bool on);
  bool turn_on();
  // Unregisters the callback, removes the tap and puts the saved tables back; false when a restore
  // was refused.
  bool undo();
  // The whole turn-off; returns the restore result.
  bool turn_off_sequence();
  bool restore_all_gamma();
  bool ApplyBlackoutToDisplay(DisplayId display);
  enum class Save { Saved, ZeroCapacity, ReadFailed };
  Save save_gamma(DisplayId display, const std::string& uuid);
  std::vector<DisplayId> online_displays();
  bool create_privacy_event_tap();
  void remove_privacy_event_tap();

  void on_reconfiguration(DisplayId display, std::uint32_t flags);
  void start_blackout_monitor(std::string_view context);
  void schedule_tick(std::uint64_t generation);
  void blackout_monitor_tick(std::uint64_t generation);
  void request_privacy_mode_shutdown(std::string_view reason);
  void deferred_privacy_mode_shutdown();

  void log(std::string line) { deps_.system_log->log(std::move(line)); }
  std::uint64_t now_ms() const;

  PrivacyDisplayDeps deps_;
  mutable std::mutex privacy_display_lock_;  // after the privacy-mode implementation locks
  PrivacyDisplayState state_;
  // Which chain of monitor ticks is current: a tick of an earlier chain ends without effect.
  std::uint64_t monitor_generation_ = 0;
  // The installed tap, read by the tap callback without the lock.
  std::atomic<device_platform::TapId> callback_tap_{0};
};

}  // namespace korvane::platform::privacy_display
