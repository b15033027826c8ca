// The device fingerprint sent by the update check: a SHA-512 digest over hardware facts, followed by the
// device ID and the hardware address enciphered with a built-in AES-128 key, so no fact shows as text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/platform/platform.hpp"
#include "vmk_common/process_runner.hpp"

namespace vmk_common {

struct ProcessorInfo {
  std::string brand;
  std::uint64_t frequency_mhz = 0;
};

// Processors, memory and the physical core count, as the system reports them.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // One entry per logical processor, in the system's order.
  virtual std::vector<ProcessorInfo> processors() = 0;
  // Total physical memory in bytes.
  virtual std::uint64_t total_memory() = 0;
  virtual Result<std::int32_t> physical_cpu_count() = 0;
};

// /proc/cpuinfo, sysinfo and sysconf.
class LinuxSystemInfo final : public SystemInfo {
 public:
  explicit LinuxSystemInfo(std::string cpuinfo_path = "/proc/cpuinfo") : cpuinfo_(std::move(cpuinfo_path)) {}
  std::vector<ProcessorInfo> processors() override;
  std::uint64_t total_memory() override;
  Result<std::int32_t> physical_cpu_count() override;

 private:
  std::string cpuinfo_;
};

class FakeSystemInfo final : public SystemInfo {
 public:
  std::vector<ProcessorInfo> cpus;
  std::uint64_t memory = 0;
  Result<std::int32_t> physical = 1;
  std::vector<ProcessorInfo> processors() override { return cpus; }
  std::uint64_t total_memory() override { return memory; }
  Result<std::int32_t> physical_cpu_count() override { return physical; }
};

// The tools that name the default route's interface and its hardware address.
struct MacAddressTools {
  std::string route = "/sbin/route";
  std::string networksetup = "/usr/sbin/networksetup";
};

using Aes128Key = std::array<std::uint8_t, 16>;
using AesBlock = std::array<std::uint8_t, 16>;

struct FingerprintSources {
  std::shared_ptr<SystemInfo> system;
  std::shared_ptr<ProcessRunner> runner;
  std::shared_ptr<platform::NetworkInterfaces> interfaces;
  std::function<std::string()> device_id;
  MacAddressTools tools;
  Aes128Key key{};
};

// The eleven facts, by key name.
struct DeviceFacts {
  std::map<std::string, std::string, std::less<>> values;
};

// The key names of the update check, in its order.
const std::vector<std::string>& update_check_fingerprint_keys();

// The built-in key of the build settings.
Aes128Key builtin_fingerprint_key();

bool is_valid_mac_text(std::string_view text);
// The default route's hardware address as the tools print it.
Result<std::string> get_mac_address(ProcessRunner& runner, const MacAddressTools& tools);
AesBlock aes128_encrypt_block(const AesBlock& block, const Aes128Key& key);
std::optional<std::string> fact_for_key(const DeviceFacts& facts, std::string_view key);

class DeviceFingerprint {
 public:
  explicit DeviceFingerprint(FingerprintSources sources);

  // Collected once, on first use.
  const DeviceFacts& facts();
  // 64 bytes (digest alone) or 96 (digest and two enciphered blocks); cached per key list.
  std::vector<std::uint8_t> get_device_fingerprint(const std::vector<std::string>& keys);

 private:
  DeviceFacts collect() const;

  FingerprintSources sources_;
  std::once_flag collected_;
  DeviceFacts facts_;
  std::mutex cache_mutex_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> cache_;
};

// This machine's processors, memory and tools with the built-in key; the interfaces and the device ID
// are the caller's.
FingerprintSources machine_fingerprint_sources(std::shared_ptr<platform::NetworkInterfaces> interfaces,
                                               std::function<std::string()> device_id);

}  // namespace vmk_common
