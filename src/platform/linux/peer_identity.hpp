// Peer identity from the kernel: SO_PEERCRED and /proc/<pid>/exe.
#pragma once

#include <memory>

#include "platform/peer_identity.hpp"

namespace korvane::platform {

class LinuxPeerIdentity final : public PeerIdentity {
 public:
  vmk_common::Result<PeerCredentials> peer_credentials(int fd) override;
  vmk_common::Result<std::filesystem::path> process_executable(pid_t pid) override;
  // The kernel resolves /proc/<pid>/exe from the file itself.
  bool reports_canonical_paths() const override { return true; }
};

// One stateless instance for the whole process.
std::shared_ptr<PeerIdentity> linux_peer_identity();

}  // namespace korvane::platform
