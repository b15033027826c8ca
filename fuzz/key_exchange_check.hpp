// The property the key_exchange fuzz target checks, shared with the test that replays its corpus: the
// client steps of the key exchange over a scripted stream that answers with the input's bytes.
//
// Input: a control byte. Bit 0 set: the rest is the server's byte stream as it is, served 7 bytes at a
// time. Bit 0 clear: the server's first frame is built from the next four bytes and the rest:
//   bits 1-3 of the control byte: the stream is served 2^n bytes at a time (1 to 128);
//   shape byte: bit 0 keys[0] is signed (else the bytes as they are), bit 1 the signed key is the
//     harness's own box key (else bytes from the input), bit 2 its top bit is set, bit 3 signed
//     parameters are sent, bit 4 they are signed (else bytes as they are), bit 5 they carry the label,
//     bit 6 they name the key that was sent (else another), bit 7 a second key entry follows;
//   the offered version;
//   variant byte: bit 0 the parameters name another version, bit 1 the input's remaining bytes follow
//     the frame, bit 2 the frame is cut short, bit 3 everything is signed by a key the client does not
//     trust;
//   then, when the key is not the harness's, one length byte (mod 40) and the key's bytes; then the
//   remaining bytes.
//
// The outcome (secured, not started, or the error text) must be what an independent reading of the
// first frame predicts. Once secured, exactly one reply went out in the clear: two keys of 32 and 48
// bytes and the version in use; with the harness's box key the sealed key opens, and a frame the
// stream sends afterwards opens with the keys the server derives from it. Otherwise nothing went out
// and no key is installed. The stream reads no further than the first frame (beyond one read's
// worth) and never asks for more than 256 KiB in one read.
#pragma once

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bytes_codec_check.hpp"
#include "memory_stream.hpp"
#include "vmk_common/base64.hpp"
#include "vmk_common/net/key_exchange.hpp"

namespace korvane_fuzz {

namespace protos = vmk_common::protos;
using KxBytes = std::vector<std::uint8_t>;

// The harness's server: a signing key the client trusts, one it does not, and a box key pair.
struct KxServer {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> sign_pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sign_sk{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> other_pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> other_sk{};
  std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> box_pk{};
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> box_sk{};
  KxServer() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(1);
    crypto_sign_seed_keypair(sign_pk.data(), sign_sk.data(), seed.data());
    seed.fill(2);
    crypto_sign_seed_keypair(other_pk.data(), other_sk.data(), seed.data());
    seed.fill(3);
    crypto_box_seed_keypair(box_pk.data(), box_sk.data(), seed.data());
  }
};

inline KxBytes kx_sign(const KxBytes& message,
                       const std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES>& sk) {
  KxBytes out(message.size() + crypto_sign_BYTES);
  unsigned long long n = 0;
  crypto_sign(out.data(), &n, message.data(), message.size(), sk.data());
  return out;
}

inline void kx_varint(KxBytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The server's stream for a structured input.
inline std::string kx_script(std::span<const std::uint8_t> input, const KxServer& server,
                             KxBytes& harness_key_sent) {
  std::size_t pos = 0;
  const auto next = [&]() -> std::uint8_t { return pos < input.size() ? input[pos++] : 0; };
  const std::uint8_t shape = next();
  const std::uint8_t offered = next();
  const std::uint8_t variant = next();
  const auto& signer = (variant & 8u) ? server.other_sk : server.sign_sk;
  KxBytes key;
  if (shape & 2u) {
    key.assign(server.box_pk.begin(), server.box_pk.end());
    if (shape & 4u) key[31] |= 0x80;
    harness_key_sent = key;
  } else {
    const std::size_t n = std::min<std::size_t>(next() % 40, input.size() - pos);
    key.assign(input.begin() + pos, input.begin() + pos + n);
    pos += n;
    if ((shape & 4u) && !key.empty()) key.back() |= 0x80;
  }
  protos::KeyExchangeMessage exchange;
  exchange.keys.push_back((shape & 1u) ? kx_sign(key, signer) : key);
  if (shape & 128u) exchange.keys.push_back(exchange.keys.front());
  exchange.version = offered;
  if (shape & 8u) {
    KxBytes params;
    if (shape & 32u) params.assign({'q', 'p', 'k', 'x', '-', 'p', 'a', 'r', 'a', 'm', 's'});
    KxBytes named = key;
    if (!(shape & 64u)) named.push_back(0);
    params.push_back(1 << 3 | 2);
    kx_varint(params, named.size());
    params.insert(params.end(), named.begin(), named.end());
    params.push_back(2 << 3);
    kx_varint(params, (variant & 1u) ? offered + 1u : offered);
    exchange.signed_params = (shape & 16u) ? kx_sign(params, signer) : params;
  }
  protos::RendezvousMessage message;
  message.payload = std::move(exchange);
  const auto payload = protos::write_rendezvous_message(message);
  vmk_common::BytesMut framed;
  if (!payload || !vmk_common::bytes_codec_encode(vmk_common::BytesCodec{}, *payload, framed)) return {};
  std::string script(framed.begin(), framed.end());
  if (variant & 4u) script.resize(script.size() / 2);
  if (variant & 2u) script.append(input.begin() + pos, input.end());
  return script;
}

// What an independent reading of the first frame predicts: true, false, or the error text.
inline std::variant<bool, std::string> kx_expected(std::span<const std::uint8_t> stream,
                                                   const KxServer& server) {
  using namespace vmk_common;
  const auto read = reference_frames(stream, std::numeric_limits<std::size_t>::max());
  if (read.frames.empty()) {
    if (stream.empty()) return false;
    return std::string("bytes remaining on stream");
  }
  const auto parsed = protos::parse_rendezvous_message(read.frames.front());
  if (!parsed) return false;
  const auto* exchange = std::get_if<protos::KeyExchangeMessage>(&parsed->payload);
  if (exchange == nullptr) return false;
  if (exchange->keys.size() != 1) return std::string("Handshake failed: invalid key exchange message");
  const auto open = [&](const KxBytes& signed_message) -> std::optional<KxBytes> {
    if (signed_message.size() < crypto_sign_BYTES) return std::nullopt;
    KxBytes m(signed_message.size() - crypto_sign_BYTES);
    unsigned long long n = 0;
    if (crypto_sign_open(m.data(), &n, signed_message.data(), signed_message.size(), server.sign_pk.data()) !=
        0)
      return std::nullopt;
    return m;
  };
  const auto their = open(exchange->keys[0]);
  if (!their) return std::string("Signature mismatch in key exchange");
  if (their->size() != 32) return std::string("Wrong their public length in key exchange");
  if ((their->back() & 0x80) != 0 || !exchange->signed_params.empty()) {
    const auto params = open(exchange->signed_params);
    constexpr std::string_view label = "qpkx-params";
    std::optional<protos::SignedKeyExchangeParams> decoded;
    if (params && params->size() >= label.size() && std::equal(label.begin(), label.end(), params->begin())) {
      auto p = protos::parse_signed_key_exchange_params(std::span(*params).subspan(label.size()));
      if (p) decoded = std::move(*p);
    }
    if (!decoded) return std::string("Missing or invalid signed key exchange parameters");
    if (decoded->public_key != *their || decoded->version != exchange->version)
      return std::string("Key exchange version or public key does not match its signature");
  }
  // X25519 with a small-order key gives the all-zero secret, which libsodium refuses for any secret key.
  std::array<std::uint8_t, 32> sk{}, shared{};
  sk.fill(9);
  if (crypto_scalarmult(shared.data(), sk.data(), their->data()) != 0)
    return std::string("Handshake failed: cannot seal key");
  return true;
}

inline const KxServer& kx_server() {
  static const KxServer server;
  return server;
}

// What the server sends for an input, how it is served, and the harness's box key when it was sent.
struct KxInput {
  std::string script;
  std::size_t chunk = 7;
  KxBytes harness_key_sent;
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(script.data()), script.size()};
  }
};

inline KxInput kx_input(std::span<const std::uint8_t> input) {
  KxInput out;
  if (input.empty()) return out;
  if (input[0] & 1u) {
    out.script.assign(input.begin() + 1, input.end());
    return out;
  }
  out.chunk = std::size_t{1} << ((input[0] >> 1) & 7u);
  out.script = kx_script(input.subspan(1), kx_server(), out.harness_key_sent);
  return out;
}

// Empty when the property holds, else what broke.
inline std::string check_key_exchange(std::span<const std::uint8_t> input) {
  using namespace vmk_common;
  if (sodium_init() < 0) return "no libsodium";
  if (input.empty()) return {};
  const KxServer& server = kx_server();
  const KxInput parsed = kx_input(input);
  const std::string& script = parsed.script;
  const std::size_t chunk = parsed.chunk;
  const KxBytes& harness_key_sent = parsed.harness_key_sent;
  const auto script_bytes = parsed.bytes();
  const auto expected = kx_expected(script_bytes, server);

  boost::asio::io_context io;
  auto log = std::make_shared<MemoryStreamLog>();
  TransportStream stream(
      TcpFramedStream(std::make_unique<MemoryStream>(io, script, log, chunk), TcpEndpoint{}));
  const std::string probe = "after the exchange";
  std::optional<Result<bool>> outcome;
  bool probe_sent = false;
  // Named: the coroutine reads its captures through the lambda, which must outlive the run.
  const auto exchange = [&]() -> boost::asio::awaitable<void> {
    auto op = secure_tcp_handshake(stream, base64_encode(server.sign_pk), false, 60'000);
    outcome.emplace(co_await std::move(op));
    if (*outcome && **outcome) {
      auto send = tcp_send(*stream.tcp(), KxBytes(probe.begin(), probe.end()));
      probe_sent = (co_await std::move(send)).has_value();
    }
  };
  boost::asio::co_spawn(io, exchange(), boost::asio::detached);
  io.run();
  if (!outcome) return "the exchange did not finish";

  // Reads stop at the first frame, give or take one read.
  const auto first = reference_frames(script_bytes, std::numeric_limits<std::size_t>::max());
  std::size_t first_end = script.size();
  if (!first.frames.empty()) {
    // The header as it stands, which need not be the shortest.
    first_end = (script_bytes[0] & 3u) + 1 + first.frames.front().size();
  }
  if (log->served > std::max(first_end, chunk)) return "read past the first frame";
  if (log->largest_read > kFrameReserveLimit) return "one read asked for more than 256 KiB";

  const std::variant<bool, std::string> got = *outcome
                                                  ? std::variant<bool, std::string>(**outcome)
                                                  : std::variant<bool, std::string>(outcome->error().text);
  if (got != expected) {
    const auto text = [](const std::variant<bool, std::string>& v) {
      return std::holds_alternative<bool>(v) ? std::string(std::get<bool>(v) ? "secured" : "not started")
                                             : std::get<std::string>(v);
    };
    return "outcome " + text(got) + ", expected " + text(expected);
  }
  const auto& encryption = stream.tcp()->encryption;
  if (!(*outcome && **outcome)) {
    if (!log->written.empty()) return "bytes went out without a secured exchange";
    if (encryption) return "a key was installed without a secured exchange";
    return {};
  }

  // Secured: the reply in the clear, then the probe sealed.
  if (!probe_sent || !encryption) return "secured without a key to send with";
  const std::span<const std::uint8_t> written(reinterpret_cast<const std::uint8_t*>(log->written.data()),
                                              log->written.size());
  const auto frames = reference_frames(written, std::numeric_limits<std::size_t>::max());
  if (frames.frames.size() != 2) return "not exactly one reply and the probe went out";
  const auto reply = protos::parse_rendezvous_message(frames.frames[0]);
  const auto* answer = reply ? std::get_if<protos::KeyExchangeMessage>(&reply->payload) : nullptr;
  if (answer == nullptr || answer->keys.size() != 2 || answer->keys[0].size() != 32 ||
      answer->keys[1].size() != 48)
    return "the reply is no key exchange message with two keys";
  const auto offer = protos::parse_rendezvous_message(first.frames.front());
  const std::uint32_t offered = std::get<protos::KeyExchangeMessage>(offer->payload).version;
  const std::uint32_t version = offered != 0 ? 1 : 0;
  if (answer->version != version) return "the reply names the wrong version";
  if (encryption->split_keys != (version == 1 ? 1 : 0))
    return "the installed key does not follow the version";
  if (harness_key_sent.empty()) return {};

  // The harness's own key: open the sealed key and the probe as the server would.
  SecretBytes key(32);
  const std::array<std::uint8_t, crypto_box_NONCEBYTES> zero{};
  if (crypto_box_open_easy(key.data(), answer->keys[1].data(), answer->keys[1].size(), zero.data(),
                           answer->keys[0].data(), server.box_sk.data()) != 0)
    return "the sealed key does not open with the server's key";
  std::optional<EncryptionState> server_state;
  if (version == 0) {
    server_state.emplace(std::span<const std::uint8_t, 32>(key.data(), 32));
  } else {
    KeyExchangeTranscript transcript{answer->keys[0], harness_key_sent, offered, version};
    auto derived = derive_session_keys(std::move(key), KeyExchangeRole::Server, transcript);
    if (!derived) return "the server cannot derive the keys: " + derived.error().text;
    server_state.emplace(std::move(*derived));
  }
  BytesMut sealed(frames.frames[1]);
  if (!decrypt_frame(*server_state, sealed) || std::string(sealed.begin(), sealed.end()) != probe)
    return "the frame sent after the exchange does not open with the server's keys";
  return {};
}

}  // namespace korvane_fuzz
