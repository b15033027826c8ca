// Sealing of stream frames with secretbox under a per-stream state, and the derivation of the two
// one-way session keys of key-exchange version 1.
//
// Nothing in a frame carries its nonce: both ends count frames, and nonce k is the counter value k as
// a little-endian 64-bit number followed by 16 zero bytes. Sealed frames are tag + ciphertext.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/secret.hpp"
#include "vmk_common/wire/bytes_mut.hpp"

namespace vmk_common {

// Owned by one stream. Move-only: a copy would reuse nonces. Keys are wiped when the state is
// dropped, replaced or moved from.
struct EncryptionState {
  using Key = std::array<std::uint8_t, 32>;

  Key send_key{};  // also opens incoming frames when split_keys is 0
  std::uint64_t send_counter = 0;
  std::uint64_t receive_counter = 0;
  std::uint8_t split_keys = 0;  // 1: receive_key opens incoming frames
  Key receive_key{};

  EncryptionState() = default;
  // One key for both directions (key-exchange version 0), counters at 0.
  explicit EncryptionState(std::span<const std::uint8_t, 32> key);
  EncryptionState(EncryptionState&& other) noexcept;
  EncryptionState& operator=(EncryptionState&& other) noexcept;
  EncryptionState(const EncryptionState&) = delete;
  EncryptionState& operator=(const EncryptionState&) = delete;
  ~EncryptionState();
};

struct KeyExchangeTranscript {
  std::vector<std::uint8_t> client_public_key;  // must be 32 bytes
  std::vector<std::uint8_t> server_public_key;  // must be 32 bytes
  std::uint32_t offered_version = 0;
  std::uint32_t version = 0;
};

enum class KeyExchangeRole : std::uint8_t { Server = 0, Client = 1 };

// What sealing adds to a frame: the authentication tag.
inline constexpr std::size_t kSealedFrameOverhead = 16;

// Seals under send_key with the next send counter value. The result is 16 bytes longer.
BytesMut encrypt_frame(EncryptionState& state, std::span<const std::uint8_t> plaintext);
// The same into `sealed`, which is exactly kSealedFrameOverhead bytes longer than `plaintext` and does
// not overlap it.
void encrypt_frame_into(EncryptionState& state, std::span<const std::uint8_t> plaintext,
                        std::span<std::uint8_t> sealed);

// Opens `frame` in place. Frames under 2 bytes pass unchanged without using a counter value. On
// failure ("decryption error", kind Other) the frame is left as it was and the counter stays used.
Result<void> decrypt_frame(EncryptionState& state, BytesMut& frame);

// Keyed BLAKE2b-256 over "qpkx-spl", the direction byte, both version words and both public keys.
Result<SecretBytes> derive_direction_key(std::span<const std::uint8_t> shared_key, std::uint8_t direction,
                                         const KeyExchangeTranscript& transcript);

// Direction 1 carries client-to-server frames, direction 2 server-to-client. The shared key is wiped
// whether or not this succeeds.
Result<EncryptionState> derive_session_keys(SecretBytes&& shared_key, KeyExchangeRole role,
                                            const KeyExchangeTranscript& transcript);

}  // namespace vmk_common
