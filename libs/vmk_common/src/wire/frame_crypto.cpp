/*
 * Seals and opens frames with libsodium's secretbox and derives session keys for the two
 * directions from an exchanged secret. The nonce is not part of the frame: each side builds it
 * from its own counter, so both ends must handle the same frames in the same order. While
 * split_keys is not 1, send_key serves both directions; derive_session_keys() fills two separate
 * keys and sets it. Keys are wiped from a state that is moved from or destroyed.
 */
#include "vmk_common/wire/frame_crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cassert>

#include "vmk_common/sodium.hpp"

namespace vmk_common {
namespace {

constexpr const char* kDecryptionErrorText = "decryption error";
constexpr const char* kTranscriptKeyLengthText =
    "key exchange transcript has a public key of the wrong length";
constexpr const char* kDerivationFailedText = "key derivation failed";
constexpr std::uint8_t kSplitLabel[] = {'q', 'p', 'k', 'x', '-', 's', 'p', 'l'};

using Nonce = std::array<std::uint8_t, crypto_secretbox_NONCEBYTES>;
// Ties the literal 32 used for key lengths in this code to libsodium's own size.
static_assert(crypto_secretbox_KEYBYTES == 32 && crypto_secretbox_NONCEBYTES == 24);

// The counter fills the first eight bytes, low byte first, and the other sixteen stay zero: 258
// gives 02 01 00 and so on. A nonce must not repeat under one key, so a counter must not go back
// while its key is in use.
Nonce counter_nonce(std::uint64_t counter) {
  Nonce n{};
  for (std::size_t i = 0; i < 8; ++i)
    n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

}  // namespace

EncryptionState::EncryptionState(std::span<const std::uint8_t, 32> key) {
  std::copy(key.begin(), key.end(), send_key.begin());
}

EncryptionState::EncryptionState(EncryptionState&& other) noexcept
    : send_key(other.send_key),
      send_counter(other.send_counter),
      receive_counter(other.receive_counter),
      split_keys(other.split_keys),
      receive_key(other.receive_key) {
  // Moving an array copies it, so without this the source would keep its keys.
  wipe(other.send_key.data(), other.send_key.size());
  wipe(other.receive_key.data(), other.receive_key.size());
}

EncryptionState& EncryptionState::operator=(EncryptionState&& other) noexcept {
  if (this != &other) {
    send_key = other.send_key;
    send_counter = other.send_counter;
    receive_counter = other.receive_counter;
    split_keys = other.split_keys;
    receive_key = other.receive_key;
    wipe(other.send_key.data(), other.send_key.size());
    wipe(other.receive_key.data(), other.receive_key.size());
  }
  return *this;
}

EncryptionState::~EncryptionState() {
  wipe(send_key.data(), send_key.size());
  wipe(receive_key.data(), receive_key.size());
}

BytesMut encrypt_frame(EncryptionState& state, std::span<const std::uint8_t> plaintext) {
  BytesMut sealed = BytesMut::with_capacity(plaintext.size() + kSealedFrameOverhead);
  encrypt_frame_into(state, plaintext,
                     sealed.spare_capacity().first(plaintext.size() + kSealedFrameOverhead));
  // The frame was written into spare capacity and becomes part of the buffer's length only here.
  sealed.commit(plaintext.size() + kSealedFrameOverhead);
  return sealed;
}

void encrypt_frame_into(EncryptionState& state, std::span<const std::uint8_t> plaintext,
                        std::span<std::uint8_t> sealed) {
  static_assert(kSealedFrameOverhead == crypto_secretbox_MACBYTES);
  assert(sealed.size() == plaintext.size() + kSealedFrameOverhead);
  ensure_sodium();
  // Stepped before use, so a counter at 0 seals its first frame with nonce 1; decrypt_frame()
  // steps in the same way.
  ++state.send_counter;
  const Nonce nonce = counter_nonce(state.send_counter);
  // Only fails for messages beyond crypto_secretbox_MESSAGEBYTES_MAX, far above any frame.
  crypto_secretbox_easy(sealed.data(), plaintext.data(), plaintext.size(), nonce.data(),
                        state.send_key.data());
}

Result<void> decrypt_frame(EncryptionState& state, BytesMut& frame) {
  // Frames of zero or one byte are left as they are and do not step the counter. Sealing adds a
  // tag, so encrypt_frame() does not produce frames this short.
  if (frame.size() < 2) return {};
  ensure_sodium();
  // Stepped before the checks below, so a frame that fails to open still uses up its number.
  ++state.receive_counter;
  if (frame.size() < crypto_secretbox_MACBYTES) return fail(ErrorKind::Other, kDecryptionErrorText);
  const Nonce nonce = counter_nonce(state.receive_counter);
  const auto& key = state.split_keys == 1 ? state.receive_key : state.send_key;
  // Decrypting the ciphertext where it lies and then dropping the tag in front of it moves no bytes.
  // The tag is checked before anything is written, so a failed open leaves the frame untouched.
  std::uint8_t* ciphertext = frame.data() + crypto_secretbox_MACBYTES;
  if (crypto_secretbox_open_detached(ciphertext, ciphertext, frame.data(),
                                     frame.size() - crypto_secretbox_MACBYTES, nonce.data(),
                                     key.data()) != 0) {
    return fail(ErrorKind::Other, kDecryptionErrorText);
  }
  frame.advance(crypto_secretbox_MACBYTES);
  return {};
}

// Computes a 32-byte BLAKE2b hash, keyed with the shared key, over the label, the direction, both
// versions and both public keys. Two ends get the same key only when they agree on all of these,
// and the direction byte sets the two keys apart. Versions are hashed in little-endian form, so
// the host's byte order has no influence, and the fixed lengths keep the joined inputs
// unambiguous.
Result<SecretBytes> derive_direction_key(std::span<const std::uint8_t> shared_key, std::uint8_t direction,
                                         const KeyExchangeTranscript& transcript) {
  if (transcript.client_public_key.size() != 32 || transcript.server_public_key.size() != 32) {
    return fail(ErrorKind::Other, kTranscriptKeyLengthText);
  }
  if (shared_key.size() != 32) return fail(ErrorKind::Other, kDerivationFailedText);
  ensure_sodium();
  crypto_generichash_state hash;
  const auto offered = le32(transcript.offered_version);
  const auto version = le32(transcript.version);
  SecretBytes key(32);
  const bool ok = crypto_generichash_init(&hash, shared_key.data(), shared_key.size(), key.size()) == 0 &&
                  crypto_generichash_update(&hash, kSplitLabel, sizeof kSplitLabel) == 0 &&
                  crypto_generichash_update(&hash, &direction, 1) == 0 &&
                  crypto_generichash_update(&hash, offered.data(), offered.size()) == 0 &&
                  crypto_generichash_update(&hash, version.data(), version.size()) == 0 &&
                  crypto_generichash_update(&hash, transcript.client_public_key.data(), 32) == 0 &&
                  crypto_generichash_update(&hash, transcript.server_public_key.data(), 32) == 0 &&
                  crypto_generichash_final(&hash, key.data(), key.size()) == 0;
  // The hash state was keyed with the shared secret, so it is wiped on success and failure alike.
  wipe(&hash, sizeof hash);
  if (!ok) return fail(ErrorKind::Other, kDerivationFailedText);
  return key;
}

Result<EncryptionState> derive_session_keys(SecretBytes&& shared_key, KeyExchangeRole role,
                                            const KeyExchangeTranscript& transcript) {
  // Owning the key here wipes it on every path out.
  SecretBytes shared = std::move(shared_key);
  auto k1 = derive_direction_key(shared.span(), 1, transcript);
  if (!k1) return std::unexpected(std::move(k1.error()));
  auto k2 = derive_direction_key(shared.span(), 2, transcript);
  if (!k2) return std::unexpected(std::move(k2.error()));
  // The client sends with key 1 and receives with key 2, and the other role mirrors it, so one
  // end's send key is the other's receive key.
  const SecretBytes& send = role == KeyExchangeRole::Client ? *k1 : *k2;
  const SecretBytes& receive = role == KeyExchangeRole::Client ? *k2 : *k1;
  EncryptionState state;
  std::copy(send.span().begin(), send.span().end(), state.send_key.begin());
  std::copy(receive.span().begin(), receive.span().end(), state.receive_key.begin());
  state.split_keys = 1;
  return state;
}

}  // namespace vmk_common
