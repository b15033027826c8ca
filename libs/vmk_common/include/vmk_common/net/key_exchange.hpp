// The key exchange that secures a stream to a rendezvous server: the server signs an ephemeral box
// key with its long-term Ed25519 key, the client seals a fresh symmetric key to it, and both ends then
// seal every frame (one key both ways, or two derived direction keys from version 1 on).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/net/stream.hpp"
#include "vmk_common/secret.hpp"
#include "vmk_common/wire/protos/rendezvous.hpp"

namespace vmk_common {

// How long the server's first message and the reply may take.
inline constexpr std::uint64_t kKeyExchangeTimeoutMs = 18'000;

// The option "key", or the built-in key when it is empty.
std::string rendezvous_server_public_key(const std::function<std::string(std::string_view)>& get_option);

// The signed parameters after their signature was checked (nothing when it was not): the label
// "qpkx-params" and then the parameter message.
std::optional<protos::SignedKeyExchangeParams> parse_signed_kx_params(
    std::optional<std::vector<std::uint8_t>> opened);

struct SealedSymmetricKey {
  std::array<std::uint8_t, 32> client_public_key{};
  std::vector<std::uint8_t> sealed_key;  // 48 bytes: tag, then the key
  SecretBytes symmetric_key;             // 32 bytes
};
// A fresh box key pair and symmetric key, the key sealed to `server_public_key` with a zero nonce.
Result<SealedSymmetricKey> create_sealed_symmetric_key(std::span<const std::uint8_t, 32> server_public_key);

// Runs the exchange as the client. True once the stream is secured; false when the server did not
// start an exchange (its first frame is consumed). `timeout_ms` bounds the wait for the server's
// message and the reply each.
boost::asio::awaitable<Result<bool>> secure_tcp_handshake(TransportStream& stream, std::string key,
                                                          bool log_success,
                                                          std::uint64_t timeout_ms = kKeyExchangeTimeoutMs);

}  // namespace vmk_common
