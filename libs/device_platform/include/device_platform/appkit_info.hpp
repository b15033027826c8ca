// Values AppKit answers about the user's settings.
#pragma once

#include <optional>

namespace device_platform {

class AppKitInfo {
 public:
  virtual ~AppKitInfo() = default;
  // The double-click interval in seconds; nothing when the event class is not available.
  virtual std::optional<double> double_click_interval() = 0;
};

}  // namespace device_platform
