// Trusted devices: kept as one sealed JSON text in `Config2.trusted_devices`, cached in memory once read.
//
// Lock order: `Config` (when the caller holds it), then `Config2`, then the trusted-device cache.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmk_common::platform {
class Clock;
}
namespace vmk_common::password_security {
class SecretSealer;
}

namespace vmk_common::config {

class SecondaryConfig;

struct TrustedDevice {
  std::vector<std::uint8_t> hwid;
  std::int64_t time = 0;  // milliseconds since the Unix epoch
  std::string id;
  std::string name;
  std::string platform;

  bool operator==(const TrustedDevice&) const = default;
};

inline constexpr std::int64_t kTrustedDeviceLifetimeMs = 7'776'000'000;  // 90 days
inline constexpr std::size_t kTrustedDevicesMaxBytes = 1'048'576;

// Compact JSON, members in the order hwid, time, id, name, platform; nothing for text that is not UTF-8.
std::optional<std::string> trusted_devices_to_json(const std::vector<TrustedDevice>& devices);
// Nothing when the text is not a valid list (a missing or repeated member, a wrong type, trailing text).
std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text);
// An entry exactly 90 days old is kept; the sum saturates, so a huge time never expires.
bool is_trusted_device_expired(const TrustedDevice& device, std::int64_t now_ms);

class TrustedDevices {
 public:
  TrustedDevices(platform::Clock& clock, password_security::SecretSealer& sealer, SecondaryConfig& config2)
      : clock_(clock), sealer_(sealer), config2_(config2) {}

  std::vector<TrustedDevice> get_trusted_devices();
  std::string get_trusted_devices_json();
  void store_trusted_devices(std::vector<TrustedDevice> devices);
  void remove_trusted_devices(const std::vector<std::vector<std::uint8_t>>& hwids);

 private:
  std::int64_t now_ms() const;

  platform::Clock& clock_;
  password_security::SecretSealer& sealer_;
  SecondaryConfig& config2_;
  std::mutex cache_mutex_;  // the trusted-device cache
  bool loaded_ = false;
  std::vector<TrustedDevice> cache_;
};

}  // namespace vmk_common::config
