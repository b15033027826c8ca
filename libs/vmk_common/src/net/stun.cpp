/*
 * Asks a STUN server over UDP which address and port it sees for a socket. stun_binding draws a
 * random transaction id, builds one request and sends those same bytes at each resend until a
 * matching reply, a failure, a cancellation or the deadline ends the exchange. Datagrams from the
 * server's endpoint go through parse_stun_reply, and one that it rejects is dropped without ending
 * the attempt. The id ties a reply to its request, so builder and parser must be given the same
 * one.
 */
#include "vmk_common/net/stun.hpp"

#include <sodium.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

#include "vmk_common/net/deadline.hpp"
#include "vmk_common/sodium.hpp"

namespace vmk_common {
namespace {

namespace asio = boost::asio;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kBindingError = 0x0111;
constexpr std::uint16_t kAttrMappedAddress = 0x0001;
constexpr std::uint16_t kAttrErrorCode = 0x0009;
constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
constexpr std::uint16_t kAttrSoftware = 0x8022;
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kMaxSoftware = 763;

// Reads two bytes in network order, so 0x01 0x11 gives 0x0111. Nothing is bounds-checked here: the
// caller must know that both bytes exist.
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// The address of a (XOR-)MAPPED-ADDRESS value, or nothing when the value is malformed.
std::optional<UdpEndpoint> read_address(std::span<const std::uint8_t> value, bool xored,
                                        std::span<const std::uint8_t> header) {
  if (value.size() < 4) return std::nullopt;
  const std::uint8_t family = value[1];
  std::uint16_t port = be16(&value[2]);
  // The port is XORed with the upper half of the cookie, 0x2112 in the STUN standard: a received
  // 0x329A gives 0x1388, port 5000.
  if (xored) port ^= static_cast<std::uint16_t>(stun_magic_cookie >> 16);
  // The size must fit the family exactly: 4 leading bytes plus 4 of address here, plus 16 for IPv6
  // below. Any other pairing counts as malformed.
  if (family == 0x01 && value.size() == 8) {
    asio::ip::address_v4::bytes_type bytes;
    // The mask is taken from the header as received, already in network order, so no byte swapping
    // is needed.
    for (std::size_t i = 0; i < 4; ++i)
      bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xored ? header[4 + i] : 0));
    return UdpEndpoint(asio::ip::address_v4(bytes), port);
  }
  if (family == 0x02 && value.size() == 20) {
    // XOR with the magic cookie followed by the transaction id: header bytes 4 to 19.
    asio::ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < 16; ++i)
      bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xored ? header[4 + i] : 0));
    return UdpEndpoint(asio::ip::address_v6(bytes), port);
  }
  return std::nullopt;
}

// What a receive reads from and writes to, kept in one object so that socket, buffer and sender
// address share one lifetime.
struct Receiver {
  explicit Receiver(UdpSocket s) : socket(std::move(s)) {}
  UdpSocket socket;
  std::array<std::uint8_t, 2048> buffer{};
  UdpEndpoint from;
};

// The pointer is taken by value, so the coroutine frame keeps the buffer and endpoint alive while
// the receive is pending. On success the first n bytes and r->from describe the same datagram,
// until the next receive overwrites both.
asio::awaitable<Result<std::size_t>> receive_one(std::shared_ptr<Receiver> r) {
  boost::system::error_code ec;
  const std::size_t n = co_await r->socket.async_receive_from(asio::buffer(r->buffer), r->from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(error_from_asio(ec));
  co_return n;
}

// Rounds up, so 0.3 ms left gives 1. Rounding down would give 0 while the caller's loop still sees
// time remaining. A time point already passed gives 0.
std::uint64_t millis_until(std::chrono::steady_clock::time_point t) {
  const auto left = t - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

StunTransactionId new_stun_transaction_id() {
  // libsodium has to be initialised before its random generator is used.
  ensure_sodium();
  StunTransactionId id;
  randombytes_buf(id.data(), id.size());
  return id;
}

std::vector<std::uint8_t> build_stun_binding_request(const StunTransactionId& id, std::string_view software) {
  software = software.substr(0, kMaxSoftware);
  std::vector<std::uint8_t> out;
  put16(out, kBindingRequest);
  // Attribute values are padded to a multiple of 4, but the attribute's own length field holds the
  // unpadded size. For a 5-byte name, padded is 8, the attribute says 5, the header says 4 + 8 =
  // 12, and the datagram is 32 bytes.
  const std::size_t padded = (software.size() + 3) / 4 * 4;
  put16(out, static_cast<std::uint16_t>(software.empty() ? 0 : 4 + padded));
  put32(out, stun_magic_cookie);
  out.insert(out.end(), id.begin(), id.end());
  if (!software.empty()) {
    put16(out, kAttrSoftware);
    put16(out, static_cast<std::uint16_t>(software.size()));
    out.insert(out.end(), software.begin(), software.end());
    out.resize(out.size() + (padded - software.size()), 0);
  }
  return out;
}

// Returns nothing for a datagram that is not a well-formed answer to this id, while a well-formed
// error answer returns a reply with success false. Callers can thus ignore the first and stop on
// the second.
std::optional<StunReply> parse_stun_reply(std::span<const std::uint8_t> datagram,
                                          const StunTransactionId& id) {
  if (datagram.size() < kHeaderSize) return std::nullopt;
  const std::uint16_t type = be16(&datagram[0]);
  const std::size_t length = be16(&datagram[2]);
  if (type != kBindingSuccess && type != kBindingError) return std::nullopt;
  // The header's length must account for the datagram exactly, so trailing bytes are refused as
  // well as missing ones.
  if (length % 4 != 0 || length != datagram.size() - kHeaderSize) return std::nullopt;
  const std::uint32_t cookie = static_cast<std::uint32_t>(be16(&datagram[4])) << 16 | be16(&datagram[6]);
  if (cookie != stun_magic_cookie) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), datagram.begin() + 8)) return std::nullopt;

  StunReply reply;
  reply.success = type == kBindingSuccess;
  const auto header = datagram.first(kHeaderSize);
  std::optional<UdpEndpoint> xor_mapped, mapped;
  // The flags make the first attribute of each kind count. Later duplicates, like unknown
  // attributes, are stepped over without being read.
  bool seen_xor = false, seen_mapped = false, seen_error = false;
  std::size_t at = kHeaderSize;
  while (at < datagram.size()) {
    if (datagram.size() - at < 4) return std::nullopt;
    const std::uint16_t attr = be16(&datagram[at]);
    const std::size_t len = be16(&datagram[at + 2]);
    const std::size_t padded = (len + 3) / 4 * 4;
    // Compared as a subtraction from what remains, after the 4-byte attribute header is known to
    // fit, so subspan and the final step stay within the datagram.
    if (padded > datagram.size() - at - 4) return std::nullopt;
    const auto value = datagram.subspan(at + 4, len);
    if (attr == kAttrXorMappedAddress && !seen_xor) {
      seen_xor = true;
      xor_mapped = read_address(value, true, header);
      if (!xor_mapped) return std::nullopt;
    } else if (attr == kAttrMappedAddress && !seen_mapped) {
      seen_mapped = true;
      mapped = read_address(value, false, header);
      if (!mapped) return std::nullopt;
    } else if (attr == kAttrErrorCode && !seen_error) {
      seen_error = true;
      if (value.size() < 4) return std::nullopt;
      // The low three bits of the third byte are the hundreds and the fourth byte is the rest: 4
      // and 20 give 420.
      reply.error_code = static_cast<std::uint16_t>((value[2] & 0x07) * 100 + value[3]);
    }
    at += 4 + padded;
  }
  // The XORed form wins when both are present. A success without either leaves mapped empty, which
  // stun_binding reports as invalid data.
  if (reply.success) reply.mapped = xor_mapped ? xor_mapped : mapped;
  return reply;
}

// Takes over the socket and gives back the mapped address. If give_up is zero, nothing is sent and
// the result is a timeout.
asio::awaitable<Result<UdpEndpoint>> stun_binding(UdpSocket socket, UdpEndpoint server, std::string software,
                                                  StunTiming timing) {
  // An abandoned transaction ends quietly instead of throwing at its next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto id = new_stun_transaction_id();
  const auto request = build_stun_binding_request(id, software);
  auto receiver = std::make_shared<Receiver>(std::move(socket));
  const auto give_up_at = std::chrono::steady_clock::now() + timing.give_up;
  while (std::chrono::steady_clock::now() < give_up_at) {
    boost::system::error_code ec;
    co_await receiver->socket.async_send_to(asio::buffer(request), server,
                                            asio::redirect_error(asio::use_awaitable, ec));
    // Tested before ec, because a cancelled send also sets ec and would otherwise be reported as a
    // network error.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return fail(ErrorKind::Interrupted, "STUN request abandoned");
    if (ec) co_return std::unexpected(error_from_asio(ec));
    // Capped at give_up_at, so the last wait cannot run past the whole transaction's deadline.
    const auto resend_at = std::min(std::chrono::steady_clock::now() + timing.resend, give_up_at);
    // The wait is recomputed on each turn, so stray datagrams neither extend the resend interval
    // nor trigger an early resend.
    while (std::chrono::steady_clock::now() < resend_at) {
      auto receiving = receive_one(receiver);
      auto got = co_await with_timeout(millis_until(resend_at), std::move(receiving));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return fail(ErrorKind::Interrupted, "STUN request abandoned");
      if (!got) {
        // Running out of time only leaves the inner loop, and the outer one then resends or gives
        // up. Other receive errors end the transaction.
        if (got.error() == elapsed_error()) break;
        co_return std::unexpected(got.error());
      }
      if (receiver->from != server) continue;
      const auto reply = parse_stun_reply(std::span(receiver->buffer.data(), *got), id);
      // A late answer to an earlier send still parses, since the id does not change between
      // resends.
      if (!reply) continue;
      if (!reply->success) {
        co_return fail(ErrorKind::Other,
                       "STUN server answered with error " + std::to_string(reply->error_code));
      }
      if (!reply->mapped) co_return fail(ErrorKind::InvalidData, "STUN response carries no mapped address");
      co_return *reply->mapped;
    }
  }
  co_return fail(ErrorKind::TimedOut, "STUN request timed out");
}

}  // namespace vmk_common
