// Test doubles of the platform interfaces: plain settable values, thread-safe where tests race them.
#pragma once

#include <atomic>
#include <mutex>

#include "vmk_common/platform/platform.hpp"

namespace vmk_common::platform {

// Answers platform queries from values a test chooses, so the code under test never asks the real
// machine. FakePlatform owns one fake of each kind, and platform() passes on those same shared
// objects, so the test keeps a handle on what the code under test uses. The machine identity and
// the clock guard their state with a mutex. The other fakes expose plain fields without a lock, so
// set those before another thread reads them.
class FakeMachineIdentity final : public MachineIdentity {
 public:
  explicit FakeMachineIdentity(Result<std::string> uid = std::string("fake-machine-uid"))
      : uid_(std::move(uid)) {}
  // The count rises even when uid_ holds an error, so a test can tell a cached answer from a
  // repeated query.
  Result<std::string> machine_uid() override {
    std::lock_guard lock(mutex_);
    ++queries_;
    return uid_;
  }
  void set(Result<std::string> uid) {
    std::lock_guard lock(mutex_);
    uid_ = std::move(uid);
  }
  int queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  std::mutex mutex_;
  Result<std::string> uid_;
  int queries_ = 0;
};

class FakeNetworkInterfaces final : public NetworkInterfaces {
 public:
  // Starts as a successful but empty list; assign an error to make addresses() fail.
  Result<std::vector<InterfaceAddress>> list = std::vector<InterfaceAddress>{};
  Result<std::vector<InterfaceAddress>> addresses() override { return list; }
  static InterfaceAddress link(std::string name, std::vector<std::uint8_t> mac) {
    return InterfaceAddress{std::move(name), InterfaceAddress::Family::Link, std::move(mac)};
  }
};

class FakeHostName final : public HostName {
 public:
  Result<std::string> name = std::string("fake-host");
  Result<std::string> host_name() override { return name; }
};

class FakeExecutablePath final : public ExecutablePath {
 public:
  Result<std::filesystem::path> path = std::filesystem::path("/opt/Korvane.app/Contents/MacOS/service");
  Result<std::filesystem::path> current_exe() override { return path; }
};

// Time moves only when the test (or a sleep) advances it.
class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() override {
    std::lock_guard lock(mutex_);
    return system_;
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  // Returns without blocking. Time moves before the count rises, so a thread that sees the new
  // sleeps() value also finds the clock advanced.
  void sleep_for(std::chrono::nanoseconds duration) override {
    advance(duration);
    sleeps_.fetch_add(1);
  }
  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    // The system clock's tick may be coarser than a nanosecond, so the cast can drop a remainder
    // that steady_ keeps.
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    steady_ += duration;
  }
  // Moves wall time alone, forwards or backwards, while steady_ stays put as it does when a real
  // clock is reset.
  void set_system(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    system_ = t;
  }
  int sleeps() const { return sleeps_.load(); }

 private:
  std::mutex mutex_;
  std::chrono::system_clock::time_point system_{std::chrono::seconds(1'766'300'000)};
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
  std::atomic<int> sleeps_{0};
};

class FakeUserAccounts final : public UserAccounts {
 public:
  // Empty until a test sets it, so by default home_dir() reports no home.
  std::optional<std::filesystem::path> home;
  std::optional<std::string> user_name = std::string("tester");
  uid_t uid = 501;
  std::optional<std::filesystem::path> home_dir() override { return home; }
  std::optional<std::string> effective_user_name() override { return user_name; }
  uid_t effective_uid() override { return uid; }
};

struct FakePlatform {
  std::shared_ptr<FakeMachineIdentity> machine = std::make_shared<FakeMachineIdentity>();
  std::shared_ptr<FakeNetworkInterfaces> network = std::make_shared<FakeNetworkInterfaces>();
  std::shared_ptr<FakeHostName> host = std::make_shared<FakeHostName>();
  std::shared_ptr<FakeExecutablePath> executable = std::make_shared<FakeExecutablePath>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeUserAccounts> users = std::make_shared<FakeUserAccounts>();

  Platform platform() const { return Platform{machine, network, host, executable, clock, users}; }
};

}  // namespace vmk_common::platform
