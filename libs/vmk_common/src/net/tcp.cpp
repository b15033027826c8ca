/*
 * Creates TCP sockets already bound to a chosen local address with address reuse requested, and
 * offers a wildcard address of a peer's family for callers with no address of their own.
 */
#include "vmk_common/net/tcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vmk_common/unique_fd.hpp"

namespace vmk_common {

Result<TcpSocket> new_tcp_socket(const boost::asio::any_io_executor& executor, const TcpEndpoint& address) {
  const int family = address.address().is_v4() ? AF_INET : AF_INET6;
  // fd keeps ownership until the socket has accepted the descriptor, so each early return below
  // closes it. Both flags are set at creation, leaving no moment when a child process could
  // inherit it.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd.valid()) return std::unexpected(Error::last_os_error());
  const int one = 1;
  // Failures of the reuse options only cost the shared local address.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), address.data(), static_cast<socklen_t>(address.size())) != 0) {
    return std::unexpected(Error::last_os_error());
  }
  boost::system::error_code ec;
  TcpSocket socket(executor);
  socket.assign(address.protocol(), fd.get(), ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value()));
  fd.release();  // the socket owns it now
  return socket;
}

// Port 0 lets the system pick one at bind.
TcpEndpoint unspecified_address_for(const TcpEndpoint& peer) {
  if (peer.address().is_v4()) return TcpEndpoint(boost::asio::ip::address_v4::any(), 0);
  return TcpEndpoint(boost::asio::ip::address_v6::any(), 0);
}

// Process-wide: writing to a closed connection then fails with EPIPE instead of ending the
// process.
void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vmk_common
