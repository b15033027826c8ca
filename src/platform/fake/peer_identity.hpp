// Test double of peer identity: credentials per descriptor and executables per pid, as the test sets them.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/peer_identity.hpp"

namespace korvane::platform {

// Answers peer queries from two maps that a test fills through the setters. A stored answer may
// itself be an error, so a test can script failures as well as successes. One mutex guards both
// maps, and answers are returned as copies, so a test may change them while other threads ask.
class FakePeerIdentity final : public PeerIdentity {
 public:
  // A later call for the same descriptor replaces the earlier answer.
  void set_peer(int fd, vmk_common::Result<PeerCredentials> credentials) {
    std::lock_guard lock(mutex_);
    credentials_.insert_or_assign(fd, std::move(credentials));
  }
  void set_executable(pid_t pid, vmk_common::Result<std::filesystem::path> exe) {
    std::lock_guard lock(mutex_);
    executables_.insert_or_assign(pid, std::move(exe));
  }

  vmk_common::Result<PeerCredentials> peer_credentials(int fd) override {
    std::lock_guard lock(mutex_);
    const auto it = credentials_.find(fd);
    // A descriptor that was never set acts as an unconnected one.
    if (it == credentials_.end()) return vmk_common::fail(vmk_common::ErrorKind::NotConnected, "no peer");
    return it->second;
  }
  vmk_common::Result<std::filesystem::path> process_executable(pid_t pid) override {
    std::lock_guard lock(mutex_);
    const auto it = executables_.find(pid);
    if (it == executables_.end()) {
      return vmk_common::fail(vmk_common::ErrorKind::NotFound, "no process " + std::to_string(pid));
    }
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<int, vmk_common::Result<PeerCredentials>> credentials_;
  std::map<pid_t, vmk_common::Result<std::filesystem::path>> executables_;
};

}  // namespace korvane::platform
