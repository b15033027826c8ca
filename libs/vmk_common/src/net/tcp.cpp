#include "vmk_common/net/tcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vmk_common {

Result<TcpSocket> new_tcp_socket(const boost::asio::any_io_executor& executor, const TcpEndpoint& address) {
  const int family = address.address().is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(Error::last_os_error());
  const int one = 1;
  // Failures of the reuse options only cost the shared local address.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Error::from_errno(err));
  }
  boost::system::error_code ec;
  TcpSocket socket(executor);
  socket.assign(address.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(Error::from_errno(ec.value()));
  }
  return socket;
}

TcpEndpoint unspecified_address_for(const TcpEndpoint& peer) {
  if (peer.address().is_v4()) return TcpEndpoint(boost::asio::ip::address_v4::any(), 0);
  return TcpEndpoint(boost::asio::ip::address_v6::any(), 0);
}

void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vmk_common
