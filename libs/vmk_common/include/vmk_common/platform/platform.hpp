// Narrow interfaces to the operating-system facilities the configuration layer needs. Each has a
// Linux implementation (linux_platform()) and a fake for tests (fake.hpp).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vmk_common/error.hpp"

namespace vmk_common::platform {

// The machine's stable identifier: the same text on every run on the same machine.
class MachineIdentity {
 public:
  virtual ~MachineIdentity() = default;
  virtual Result<std::string> machine_uid() = 0;
};

struct InterfaceAddress {
  enum class Family { Link, Inet, Inet6 };
  std::string interface;
  Family family = Family::Link;
  std::vector<std::uint8_t> address;  // link: the hardware address; inet/inet6: the IP address
};

// The system's list of interface addresses, in the order the system gives it; loopback is left out.
class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  virtual Result<std::vector<InterfaceAddress>> addresses() = 0;
};

class HostName {
 public:
  virtual ~HostName() = default;
  // At most 255 bytes; an error when the name cannot be read.
  virtual Result<std::string> host_name() = 0;
};

class ExecutablePath {
 public:
  virtual ~ExecutablePath() = default;
  virtual Result<std::filesystem::path> current_exe() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point system_now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Sleeps the whole duration, resuming after signals.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

class UserAccounts {
 public:
  virtual ~UserAccounts() = default;
  // "HOME" when set and not empty, else the real user's home from the password database.
  virtual std::optional<std::filesystem::path> home_dir() = 0;
  virtual std::optional<std::string> effective_user_name() = 0;
  virtual uid_t effective_uid() = 0;
};

struct Platform {
  std::shared_ptr<MachineIdentity> machine;
  std::shared_ptr<NetworkInterfaces> network;
  std::shared_ptr<HostName> host;
  std::shared_ptr<ExecutablePath> executable;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<UserAccounts> users;
};

// The real facilities of this machine.
Platform linux_platform();

std::shared_ptr<Clock> system_clock();

}  // namespace vmk_common::platform
