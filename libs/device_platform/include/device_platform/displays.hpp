// CoreGraphics display services as privacy mode uses them: the online display list, display UUIDs,
// gamma transfer tables, the ColorSync calibration and display reconfiguration callbacks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace device_platform {

using DisplayId = std::uint32_t;
// A CoreGraphics error code; 0 is success.
using CgError = std::int32_t;

inline constexpr CgError kCgSuccess = 0;
inline constexpr CgError kCgErrorFailure = 1000;
inline constexpr CgError kCgErrorIllegalArgument = 1001;

// Change flags of a reconfiguration notification.
inline constexpr std::uint32_t kDisplayBeginConfigurationFlag = 0x1;
inline constexpr std::uint32_t kDisplayMovedFlag = 0x2;
inline constexpr std::uint32_t kDisplaySetMainFlag = 0x4;
inline constexpr std::uint32_t kDisplaySetModeFlag = 0x8;
inline constexpr std::uint32_t kDisplayAddFlag = 0x10;
inline constexpr std::uint32_t kDisplayRemoveFlag = 0x20;
inline constexpr std::uint32_t kDisplayEnabledFlag = 0x100;
inline constexpr std::uint32_t kDisplayDisabledFlag = 0x200;

// Called once with the begin flag before a change and once with the change's flags after it, on
// whatever thread the system delivers it.
using DisplayReconfigurationCallbackFn = void (*)(DisplayId display, std::uint32_t flags, void* user_info);

class Displays {
 public:
  virtual ~Displays() = default;
  // The displays that are online, in the system's order; an error code when the list cannot be read.
  virtual CgError online_displays(std::vector<DisplayId>& out) = 0;
  // The display's UUID as canonical text, or nothing when the system has none for it.
  virtual std::optional<std::string> display_uuid(DisplayId display) = 0;
  // Entries per channel of the display's gamma table; 0 when it has none.
  virtual std::uint32_t gamma_table_capacity(DisplayId display) = 0;
  // Reads up to red.size() entries per channel; `samples` receives how many were filled.
  virtual CgError get_transfer_by_table(DisplayId display, std::span<float> red, std::span<float> green,
                                        std::span<float> blue, std::uint32_t& samples) = 0;
  // Sets tables of red.size() entries per channel; the three spans have the same size.
  virtual CgError set_transfer_by_table(DisplayId display, std::span<const float> red,
                                        std::span<const float> green, std::span<const float> blue) = 0;
  // Puts the ColorSync calibration of every display back.
  virtual void restore_color_sync_settings() = 0;
  virtual CgError register_reconfiguration_callback(DisplayReconfigurationCallbackFn callback,
                                                    void* user_info) = 0;
  virtual CgError remove_reconfiguration_callback(DisplayReconfigurationCallbackFn callback,
                                                  void* user_info) = 0;
};

}  // namespace device_platform
