// The property the frame_decrypt fuzz target checks, shared with the test that replays its corpus.
//
// Input: one control byte, then records. The control byte picks split keys (bit 0) and where the
// receive counter starts (bits 1-2: 0; 2^64 - 3, so that it wraps; the next 8 input bytes; 2^32 - 2).
// Each record is an operation byte, a 12-bit little-endian length (2 bytes) and that many data bytes
// (fewer at the end). The low 3 bits of the operation say what arrives: the data as it is (0); the data
// sealed for the next counter value (1); that with one bit flipped (2); sealed for a later counter
// value, as after a lost frame (3); sealed under the key of the other direction (4); cut short (5);
// with a byte appended (6, 7). The high 5 bits pick the bit, the cut or the counter step.
//
// Every frame is opened by decrypt_frame and by an independent reading with libsodium at the counter
// value the reading expects. They must agree on success and on the plaintext; a failure must leave the
// frame as it was with "decryption error"; a frame under 2 bytes passes without using a counter value;
// any other frame uses exactly one; opening happens in place, without growing the buffer; a frame
// sealed for the next counter value opens, and a changed, misplaced or foreign one does not.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "vmk_common/wire/bytes_mut.hpp"
#include "vmk_common/wire/frame_crypto.hpp"

namespace korvane_fuzz {

inline std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> reference_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> n{};
  for (std::size_t i = 0; i < 8; ++i)
    n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

inline std::vector<std::uint8_t> reference_seal(std::span<const std::uint8_t> plain, std::uint64_t counter,
                                                const vmk_common::EncryptionState::Key& key) {
  std::vector<std::uint8_t> out(plain.size() + crypto_secretbox_MACBYTES);
  const auto nonce = reference_nonce(counter);
  crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce.data(), key.data());
  return out;
}

// Empty when the property holds, else what broke.
inline std::string check_frame_decrypt(std::span<const std::uint8_t> input) {
  using namespace vmk_common;
  if (sodium_init() < 0) return "no libsodium";
  if (input.empty()) return {};
  std::size_t pos = 0;
  const std::uint8_t control = input[pos++];
  EncryptionState state;
  state.send_key.fill(0x11);
  state.receive_key.fill(0x22);
  state.split_keys = control & 1u;
  switch ((control >> 1) & 3u) {
    case 0:
      state.receive_counter = 0;
      break;
    case 1:
      state.receive_counter = std::numeric_limits<std::uint64_t>::max() - 2;
      break;
    case 2:
      for (std::size_t i = 0; i < 8 && pos < input.size(); ++i)
        state.receive_counter |= std::uint64_t{input[pos++]} << (8 * i);
      break;
    default:
      state.receive_counter = (std::uint64_t{1} << 32) - 2;
      break;
  }
  const EncryptionState::Key& open_key = state.split_keys == 1 ? state.receive_key : state.send_key;
  const EncryptionState::Key& other_key = state.split_keys == 1 ? state.send_key : state.receive_key;

  while (pos < input.size()) {
    const std::uint8_t op = input[pos++];
    std::size_t length = 0;
    for (std::size_t i = 0; i < 2 && pos < input.size(); ++i)
      length |= std::size_t{input[pos++]} << (8 * i);
    length &= 0xFFF;
    length = std::min(length, input.size() - pos);
    const std::span<const std::uint8_t> data = input.subspan(pos, length);
    pos += length;

    const std::uint64_t next = state.receive_counter + 1;  // wraps like the state's counter
    const unsigned kind = op & 7u;
    const unsigned arg = op >> 3;
    std::vector<std::uint8_t> wire;
    bool must_open = false;
    bool must_fail = false;
    switch (kind) {
      case 0:
        wire.assign(data.begin(), data.end());
        break;
      case 1: {
        // Sealed by encrypt_frame itself, which must match the reference sealing.
        EncryptionState sender{std::span<const std::uint8_t, 32>(open_key)};
        sender.send_counter = state.receive_counter;
        const BytesMut sealed = encrypt_frame(sender, data);
        wire.assign(sealed.begin(), sealed.end());
        if (wire != reference_seal(data, next, open_key)) return "encrypt_frame differs from the reference";
        if (sender.send_counter != next) return "encrypt_frame did not use the next send counter value";
        must_open = true;
        break;
      }
      case 2:
        wire = reference_seal(data, next, open_key);
        wire[(arg * 7919u) % wire.size()] ^= static_cast<std::uint8_t>(1u << (arg % 8));
        must_fail = true;
        break;
      case 3:
        wire = reference_seal(data, next + 1 + arg, open_key);
        must_fail = true;
        break;
      case 4:
        wire = reference_seal(data, next, other_key);
        must_fail = true;
        break;
      case 5:
        wire = reference_seal(data, next, open_key);
        wire.resize(arg % wire.size());
        must_fail = wire.size() >= 2;
        break;
      default:
        wire = reference_seal(data, next, open_key);
        wire.push_back(static_cast<std::uint8_t>(arg));
        must_fail = true;
        break;
    }

    BytesMut frame(wire);
    const std::uint8_t* before = frame.data();
    const std::size_t capacity = frame.capacity();
    const std::uint64_t counter = state.receive_counter;
    const auto opened = decrypt_frame(state, frame);

    if (wire.size() < 2) {
      if (!opened || frame.size() != wire.size() || !std::equal(frame.begin(), frame.end(), wire.begin()))
        return "a frame under 2 bytes did not pass unchanged";
      if (state.receive_counter != counter) return "a frame under 2 bytes used a counter value";
      continue;
    }
    if (state.receive_counter != next) return "the receive counter did not move by exactly one";
    std::vector<std::uint8_t> plain(wire.size() >= crypto_secretbox_MACBYTES ? wire.size() - 16 : 0);
    const auto nonce = reference_nonce(next);
    const bool reference_opens = wire.size() >= crypto_secretbox_MACBYTES &&
                                 crypto_secretbox_open_easy(plain.data(), wire.data(), wire.size(),
                                                            nonce.data(), open_key.data()) == 0;
    if (opened.has_value() != reference_opens) return "decrypt_frame and the reference disagree";
    if (must_open && !opened) return "a frame sealed for the next counter value did not open";
    if (must_fail && opened) return "a changed, misplaced or foreign frame opened";
    if (opened) {
      if (frame.size() != plain.size() || !std::equal(frame.begin(), frame.end(), plain.begin()))
        return "the plaintext differs from the reference";
      if (frame.data() != before + crypto_secretbox_MACBYTES || frame.capacity() > capacity)
        return "the frame was not opened in place";
      if (kind == 1 && !std::equal(frame.begin(), frame.end(), data.begin(), data.end()))
        return "a sealed frame opened to other bytes";
    } else {
      if (opened.error().kind != ErrorKind::Other || opened.error().text != "decryption error")
        return "unexpected failure: " + opened.error().text;
      if (frame.size() != wire.size() || frame.data() != before ||
          !std::equal(frame.begin(), frame.end(), wire.begin()))
        return "a frame that did not open was changed";
    }
  }
  return {};
}

}  // namespace korvane_fuzz
