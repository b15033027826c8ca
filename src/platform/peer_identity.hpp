// Who is at the other end of a local socket: the peer's credentials and the executable it runs.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "vmk_common/error.hpp"

namespace korvane::platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

class PeerIdentity {
 public:
  virtual ~PeerIdentity() = default;
  // The credentials of the process at the other end of a connected Unix-domain socket.
  virtual vmk_common::Result<PeerCredentials> peer_credentials(int fd) = 0;
  // The executable of a running process.
  virtual vmk_common::Result<std::filesystem::path> process_executable(pid_t pid) = 0;
  // True when process_executable() gives canonical paths (absolute, with no links, "." or "..").
  virtual bool reports_canonical_paths() const { return false; }
};

}  // namespace korvane::platform
