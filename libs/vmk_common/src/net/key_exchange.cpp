/*
 * Secures a TCP stream to a rendezvous server with a symmetric key made on this side. The server's
 * message carries a box public key signed with its Ed25519 key; once the signature holds, a fresh
 * symmetric key is sealed to that box key and sent back. The stream key is installed only after
 * the reply has gone out, since the server needs the reply to learn the key. A first message of
 * another type ends the handshake without a key and without an error.
 */
#include "vmk_common/net/key_exchange.hpp"

#include <sodium.h>

#include "vmk_common/base64.hpp"
#include "vmk_common/build_values.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/deadline.hpp"

namespace vmk_common {
namespace asio = boost::asio;

namespace {

// Prefix inside the signed bytes. It tells signed parameters apart from other content signed with
// the same key, such as the bare box key.
constexpr std::string_view kParamsLabel = "qpkx-params";

Error handshake_error(std::string text) {
  return Error{ErrorKind::Other, std::move(text)};
}

// The message of an Ed25519 signed message in combined form, when the signature holds.
std::optional<std::vector<std::uint8_t>> open_signed(std::span<const std::uint8_t> signed_message,
                                                     std::span<const std::uint8_t> public_key) {
  // libsodium takes bare pointers, so both lengths are checked here. The lower bound also keeps
  // the subtraction below from wrapping.
  if (signed_message.size() < crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> message(signed_message.size() - crypto_sign_BYTES);
  unsigned long long length = 0;
  if (crypto_sign_open(message.data(), &length, signed_message.data(), signed_message.size(),
                       public_key.data()) != 0) {
    return std::nullopt;
  }
  message.resize(static_cast<std::size_t>(length));
  return message;
}

}  // namespace

// An unset function and an empty "key" option have the same effect: the built-in key is returned.
std::string rendezvous_server_public_key(const std::function<std::string(std::string_view)>& get_option) {
  std::string key = get_option ? get_option("key") : std::string();
  if (key.empty()) return std::string(build::rs_pub_key);
  return key;
}

// Takes the result of `open_signed` as it is, so a bad signature, a missing label and an
// unreadable body all end as nullopt.
std::optional<protos::SignedKeyExchangeParams> parse_signed_kx_params(
    std::optional<std::vector<std::uint8_t>> opened) {
  if (!opened) return std::nullopt;
  const std::span<const std::uint8_t> bytes(*opened);
  if (bytes.size() < kParamsLabel.size() ||
      std::string_view(reinterpret_cast<const char*>(bytes.data()), kParamsLabel.size()) != kParamsLabel) {
    return std::nullopt;
  }
  auto params = protos::parse_signed_key_exchange_params(bytes.subspan(kParamsLabel.size()));
  if (!params) return std::nullopt;
  return std::move(*params);
}

// Makes a one-time box key pair and a random 32-byte symmetric key, then seals the latter to the
// server's key. The caller sends `client_public_key` and `sealed_key` and keeps `symmetric_key`
// for the stream.
Result<SealedSymmetricKey> create_sealed_symmetric_key(std::span<const std::uint8_t, 32> server_public_key) {
  SealedSymmetricKey out;
  SecretBytes secret(crypto_box_SECRETKEYBYTES);
  crypto_box_keypair(out.client_public_key.data(), secret.data());
  out.symmetric_key = SecretBytes(32);
  randombytes_buf(out.symmetric_key.data(), out.symmetric_key.size());
  // The sealed form is 16 bytes of authentication tag plus the 32-byte key, 48 in total.
  out.sealed_key.resize(crypto_box_MACBYTES + 32);
  // The nonce is constant, while the client key pair is new on each call, so the shared key behind
  // it changes every time.
  const std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce{};
  const int sealed =
      crypto_box_easy(out.sealed_key.data(), out.symmetric_key.data(), out.symmetric_key.size(), nonce.data(),
                      server_public_key.data(), secret.data());
  // The secret half is cleared before the result is looked at, so both outcomes drop it.
  secret.clear();
  if (sealed != 0) {
    // libsodium refuses a small-order server key: nothing can be sealed to it.
    out.symmetric_key.clear();
    return std::unexpected(handshake_error("Handshake failed: cannot seal key"));
  }
  return out;
}

// True means a key is installed. False means there was no usable key exchange message, and the
// stream stays as it was. Every failure after such a message is recognised is an error, not false.
asio::awaitable<Result<bool>> secure_tcp_handshake(TransportStream& stream, std::string key, bool log_success,
                                                   std::uint64_t timeout_ms) {
  const auto signing_key = base64_decode(key);
  if (!signing_key || signing_key->size() != crypto_sign_PUBLICKEYBYTES) {
    co_return std::unexpected(handshake_error("Handshake failed: invalid public key from rendezvous server"));
  }

  // Taken before the wait, so that an empty result can be judged against the clock afterwards.
  const auto deadline = deadline_after(timeout_ms);
  auto received = co_await stream_next_timeout(stream, timeout_ms);
  if (!received) co_return std::unexpected(std::move(received.error()));
  if (!*received) {
    // Nothing: the end of the stream or the deadline; only the deadline is an error.
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(elapsed_error());
    co_return false;
  }
  const auto parsed = protos::parse_rendezvous_message((*received)->span());
  if (!parsed) co_return false;
  const auto* exchange = std::get_if<protos::KeyExchangeMessage>(&parsed->payload);
  if (exchange == nullptr) co_return false;

  if (exchange->keys.size() != 1) {
    co_return std::unexpected(handshake_error("Handshake failed: invalid key exchange message"));
  }
  const auto their_pk = open_signed(exchange->keys[0], *signing_key);
  if (!their_pk) co_return std::unexpected(handshake_error("Signature mismatch in key exchange"));
  if (their_pk->size() != crypto_box_PUBLICKEYBYTES) {
    co_return std::unexpected(handshake_error("Wrong their public length in key exchange"));
  }
  const std::uint32_t offered = exchange->version;
  // X25519 ignores the top bit of a public key, so it can serve as a flag. As the bit lies inside
  // the signed key, a message that has it set is refused when its signed parameters are absent.
  if ((their_pk->back() & 0x80) != 0 || !exchange->signed_params.empty()) {
    const auto params = parse_signed_kx_params(open_signed(exchange->signed_params, *signing_key));
    if (!params)
      co_return std::unexpected(handshake_error("Missing or invalid signed key exchange parameters"));
    // The version field of the message is not covered by the key's own signature; this comparison
    // ties it to the signed copy.
    if (params->public_key != *their_pk || params->version != offered) {
      co_return std::unexpected(
          handshake_error("Key exchange version or public key does not match its signature"));
    }
  }

  auto sealed = create_sealed_symmetric_key(std::span<const std::uint8_t, 32>(their_pk->data(), 32));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // Version 1 is the highest spoken here: an offer of 3 is answered with 1, an offer of 0 with 0.
  const std::uint32_t version = offered != 0 ? 1 : 0;

  protos::KeyExchangeMessage reply;
  reply.keys.emplace_back(sealed->client_public_key.begin(), sealed->client_public_key.end());
  reply.keys.push_back(sealed->sealed_key);
  reply.version = version;
  protos::RendezvousMessage message;
  message.payload = std::move(reply);
  // The reply goes out before any key is installed: it is sent in the clear.
  auto send = stream_send(stream, std::move(message));
  // The send has a full timeout of its own: with 3000 ms, the read and the send together may take
  // up to 6 seconds.
  auto sent = co_await with_timeout(timeout_ms, std::move(send));
  if (!sent) co_return std::unexpected(std::move(sent.error()));  // the symmetric key is wiped with `sealed`

  // Records both public keys, the version offered and the version chosen, exactly as they were
  // exchanged.
  KeyExchangeTranscript transcript;
  transcript.client_public_key.assign(sealed->client_public_key.begin(), sealed->client_public_key.end());
  transcript.server_public_key = *their_pk;
  transcript.offered_version = offered;
  transcript.version = version;
  if (auto installed = set_stream_key(stream, std::move(sealed->symmetric_key), 1, transcript); !installed) {
    co_return std::unexpected(std::move(installed.error()));
  }
  if (log_success) VMK_INFO("libkorvane::common", "Connection secured");
  co_return true;
}

}  // namespace vmk_common
