/*
 * Answers who is behind a local socket with two kernel lookups: the socket option gives the peer's
 * pid and uid, and that pid then leads to its executable through the /proc link.
 */
#include "platform/linux/peer_identity.hpp"

#include <sys/socket.h>

#include <string>

namespace korvane::platform {

vmk_common::Result<PeerCredentials> LinuxPeerIdentity::peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(vmk_common::Error::last_os_error("SO_PEERCRED"));
  }
  return PeerCredentials{cred.pid, cred.uid};
}

vmk_common::Result<std::filesystem::path> LinuxPeerIdentity::process_executable(pid_t pid) {
  // The error_code overload reports a process that has ended, or one that may not be inspected, as
  // an error result instead of throwing.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return vmk_common::fail(vmk_common::error_kind_from_errno(ec.value()), ec.message());
  return exe;
}

std::shared_ptr<PeerIdentity> linux_peer_identity() {
  static const auto instance = std::make_shared<LinuxPeerIdentity>();
  return instance;
}

}  // namespace korvane::platform
