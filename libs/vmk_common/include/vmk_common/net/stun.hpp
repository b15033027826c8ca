// A small STUN client (RFC 5389): the Binding request, a defensive reader of the server's reply, and one
// Binding transaction over a UDP socket. Included by network code only (it pulls in Asio).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/error.hpp"

namespace vmk_common {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using UdpSocket = boost::asio::ip::udp::socket;
using StunTransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;

// A fresh random transaction id.
StunTransactionId new_stun_transaction_id();

// A Binding request with the given id and a SOFTWARE attribute holding at most 763 bytes of `software`
// (none when it is empty).
std::vector<std::uint8_t> build_stun_binding_request(const StunTransactionId& id, std::string_view software);

struct StunReply {
  bool success = false;               // a success response; otherwise an error response
  std::optional<UdpEndpoint> mapped;  // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
  std::uint16_t error_code = 0;       // of an error response, 0 when it carries none
};

// The reply to transaction `id`, or nothing for anything else: a datagram that is not a STUN response, a
// wrong magic cookie or transaction id, a length that disagrees with the datagram, or an attribute that
// runs past the message or is malformed. Unknown attributes are skipped; of a repeated attribute the
// first counts.
std::optional<StunReply> parse_stun_reply(std::span<const std::uint8_t> datagram,
                                          const StunTransactionId& id);

struct StunTiming {
  std::chrono::milliseconds resend{1000};
  std::chrono::milliseconds give_up{10000};
};

// One Binding transaction from `socket` to `server`: the same request is resent every `resend` until a
// reply from exactly `server` arrives; other datagrams are ignored. Returns the mapped address; fails
// with TimedOut after `give_up`, and when the reply is an error response or carries no address.
boost::asio::awaitable<Result<UdpEndpoint>> stun_binding(UdpSocket socket, UdpEndpoint server,
                                                         std::string software, StunTiming timing = {});

}  // namespace vmk_common
