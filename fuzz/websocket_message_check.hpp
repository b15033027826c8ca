// The property the websocket_message fuzz target checks, shared with the test that replays its corpus.
//
// Input: one control byte, then records: a kind byte, a length byte and that many bytes. Bit 0 of the
// control byte turns encryption on at both ends (one key, as after a version 0 key exchange); bit 1
// gives the receiver a key of its own, so that nothing the sender seals may open. Kinds (bits 0-1):
//   0  the bytes are a message the sender sends: they go out as one binary message
//   1  the bytes arrive as a binary message as they are (a hostile peer)
//   2  the bytes arrive as a text message
//   3  as 0, with one bit of the sealed message flipped on the way (position from the kind byte)
// Every received message must give exactly what an independent opening with libsodium gives: the
// plaintext of a frame sealed under the receiver's next nonce, "decryption error" for anything else
// (frames under 2 bytes pass unopened), text refused once encryption is on. No frame is larger than its
// message, and the receiver's counter moves exactly as the reference's.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmk_common/net/websocket.hpp"

namespace korvane_fuzz {

struct WsRecord {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> bytes;
};

struct WsInput {
  bool encrypted = false;
  bool other_key = false;
  std::vector<WsRecord> records;
};

inline std::optional<WsInput> websocket_input(std::span<const std::uint8_t> input) {
  if (input.empty()) return std::nullopt;
  WsInput out;
  out.encrypted = (input[0] & 1u) != 0;
  out.other_key = (input[0] & 2u) != 0;
  std::size_t pos = 1;
  while (pos + 2 <= input.size()) {
    WsRecord r;
    r.kind = input[pos];
    const std::size_t length = std::min<std::size_t>(input[pos + 1], input.size() - pos - 2);
    r.bytes.assign(input.begin() + pos + 2, input.begin() + pos + 2 + length);
    pos += 2 + length;
    out.records.push_back(std::move(r));
  }
  return out;
}

inline constexpr std::array<std::uint8_t, 32> kSenderKey = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                            7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
inline constexpr std::array<std::uint8_t, 32> kOtherKey = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                           9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// Opens `frame` under nonce `counter` the way the wire defines it: the counter little-endian, then zeros.
// Both ends count from 1.
inline std::optional<std::vector<std::uint8_t>> reference_open(std::span<const std::uint8_t> frame,
                                                               const std::array<std::uint8_t, 32>& key,
                                                               std::uint64_t counter) {
  if (frame.size() < crypto_secretbox_MACBYTES) return std::nullopt;
  std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
  for (std::size_t i = 0; i < 8; ++i)
    nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::vector<std::uint8_t> plain(frame.size() - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), frame.data(), frame.size(), nonce.data(), key.data()) != 0)
    return std::nullopt;
  return plain;
}

// What the receiver did with the messages of one input.
struct WsCounts {
  std::size_t opened = 0;          // sealed frames opened
  std::size_t refused_sealed = 0;  // "decryption error"
  std::size_t refused_text = 0;
  std::size_t plain = 0;  // delivered as they came
};

inline std::string check_websocket_message(std::span<const std::uint8_t> input, WsCounts* counts = nullptr) {
  using namespace vmk_common;
  if (sodium_init() < 0) return "libsodium did not start";
  const auto parsed = websocket_input(input);
  if (!parsed) return {};
  std::optional<EncryptionState> sender;
  std::optional<EncryptionState> receiver;
  const auto& receiver_key = parsed->other_key ? kOtherKey : kSenderKey;
  if (parsed->encrypted) {
    sender.emplace(EncryptionState(kSenderKey));
    receiver.emplace(EncryptionState(receiver_key));
  }
  std::uint64_t reference_counter = 0;

  for (const auto& r : parsed->records) {
    const unsigned kind = r.kind & 3u;
    std::vector<std::uint8_t> message = r.bytes;
    if (kind == 0 || kind == 3) {
      const std::uint64_t before = sender ? sender->send_counter : 0;
      message = websocket_outgoing_frame(r.bytes, sender);
      if (!sender) {
        if (message != r.bytes) return "a message without encryption changed on the way out";
      } else {
        if (sender->send_counter != before + 1) return "sealing did not use exactly one nonce";
        if (message.size() != r.bytes.size() + crypto_secretbox_MACBYTES)
          return "a sealed message has the wrong size";
        if (reference_open(message, kSenderKey, before + 1) != r.bytes)
          return "a sealed message does not open";
      }
      if (kind == 3 && !message.empty())
        message[(r.kind >> 2) % message.size()] ^= 1u << ((r.kind >> 5) & 7u);
    }
    const bool text = kind == 2;

    // What the receiver must make of it.
    std::optional<std::vector<std::uint8_t>> expected;
    std::string expected_error;
    if (!receiver) {
      expected = message;
    } else if (text) {
      expected_error = "WebSocket text frame received after encryption was enabled";
    } else if (message.size() < 2) {
      expected = message;
    } else {
      expected = reference_open(message, receiver_key, ++reference_counter);
      if (!expected) expected_error = "decryption error";
    }

    auto got = websocket_message_frame(BytesMut(std::span<const std::uint8_t>(message)), text, receiver);
    if (got) {
      if (!expected) return "accepted what must be refused";
      if (!std::equal(got->begin(), got->end(), expected->begin(), expected->end()))
        return "the frame differs";
      if (got->size() > message.size()) return "a frame larger than its message";
      if (counts) ++(receiver && message.size() >= 2 ? counts->opened : counts->plain);
    } else {
      if (expected) return "refused a good message: " + got.error().text;
      if (got.error().text != expected_error) return "unexpected error: " + got.error().text;
      const ErrorKind kind_expected = text ? ErrorKind::InvalidData : ErrorKind::Other;
      if (got.error().kind != kind_expected) return "an error of the wrong kind";
      if (counts) ++(text ? counts->refused_text : counts->refused_sealed);
    }
    if (receiver && receiver->receive_counter != reference_counter)
      return "the receive counter moved wrongly";
  }
  return {};
}

}  // namespace korvane_fuzz
