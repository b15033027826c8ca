// Displays without a window server: each display is a record with a UUID, a gamma capacity and its
// current tables. It is the Linux backend (no display online) and the test double: tests plug,
// unplug and change displays (notifying the registered callbacks), let the system put tables back,
// and make any call fail, for every display or for one.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_platform/displays.hpp"

namespace device_platform {

enum class DisplayCall {
  OnlineDisplays,
  DisplayUuid,
  GammaTableCapacity,
  GetTransfer,
  SetTransfer,
  RegisterCallback,
  RemoveCallback,
};

struct GammaTables {
  std::vector<float> red, green, blue;
  bool operator==(const GammaTables&) const = default;
};

// Tables of `n` entries rising evenly from 0 to 1, scaled per channel.
GammaTables ramp_tables(std::uint32_t n, float red_scale = 1.0F, float green_scale = 1.0F,
                        float blue_scale = 1.0F);

class SimDisplays final : public Displays {
 public:
  CgError online_displays(std::vector<DisplayId>& out) override;
  std::optional<std::string> display_uuid(DisplayId display) override;
  std::uint32_t gamma_table_capacity(DisplayId display) override;
  CgError get_transfer_by_table(DisplayId display, std::span<float> red, std::span<float> green,
                                std::span<float> blue, std::uint32_t& samples) override;
  CgError set_transfer_by_table(DisplayId display, std::span<const float> red, std::span<const float> green,
                                std::span<const float> blue) override;
  void restore_color_sync_settings() override;
  CgError register_reconfiguration_callback(DisplayReconfigurationCallbackFn callback,
                                            void* user_info) override;
  CgError remove_reconfiguration_callback(DisplayReconfigurationCallbackFn callback,
                                          void* user_info) override;

  // Brings a display online with `tables` (a ramp of `capacity` entries when none are given). With
  // `notify`, the callbacks hear the begin flag and then the add flag.
  void plug(DisplayId display, std::optional<std::string> uuid, std::uint32_t capacity = 256,
            std::optional<GammaTables> tables = std::nullopt, bool notify = true);
  // Takes a display offline (begin, then remove).
  void unplug(DisplayId display, bool notify = true);
  // A new display mode: the system puts the display's calibrated tables back (begin, then set-mode).
  void change_mode(DisplayId display);
  // One notification with exactly these flags.
  void notify(DisplayId display, std::uint32_t flags);
  // The system setting a display's tables by itself.
  void set_tables(DisplayId display, GammaTables tables);

  // `call` answers `error` (a nothing / zero answer where the call has no code) for `display`, or for
  // every display when none is given.
  void set_failing(DisplayCall call, std::optional<DisplayId> display = std::nullopt,
                   CgError error = kCgErrorFailure);
  void clear_failing();

  std::optional<GammaTables> tables(DisplayId display) const;
  // The tables a display had when it was plugged: what ColorSync restores.
  std::optional<GammaTables> calibrated_tables(DisplayId display) const;
  // Online, and every entry of its tables is 0.
  bool is_dark(DisplayId display) const;
  std::size_t calls(DisplayCall call) const;
  std::size_t set_transfer_calls(DisplayId display) const;
  std::size_t color_sync_restores() const;
  std::size_t registered_callbacks() const;

 private:
  struct Display {
    DisplayId id = 0;
    std::optional<std::string> uuid;
    std::uint32_t capacity = 0;
    GammaTables tables;
    GammaTables calibrated;
  };

  // Counts the call and gives the error it must answer with, if any; the caller holds the lock.
  std::optional<CgError> refuse(DisplayCall call, DisplayId display);
  Display* find(DisplayId display);
  const Display* find(DisplayId display) const;
  // Runs every registered callback outside the lock, so callbacks may call back in.
  void fire(DisplayId display, std::uint32_t flags);

  mutable std::mutex mutex_;
  std::vector<Display> displays_;  // online, in list order
  std::map<DisplayId, Display> offline_;
  std::vector<std::pair<DisplayReconfigurationCallbackFn, void*>> callbacks_;
  std::map<std::pair<DisplayCall, std::optional<DisplayId>>, CgError> failing_;
  std::map<DisplayCall, std::size_t> calls_;
  std::map<DisplayId, std::size_t> set_calls_;
  std::size_t color_sync_restores_ = 0;
};

}  // namespace device_platform
