// Length-prefixed framing of a byte stream: a 1-4 byte little-endian header whose low two bits give
// the header length minus one and whose remaining bits give the payload length.
//
// The codec does no I/O. Its owner appends what it reads to a receive buffer and calls
// bytes_codec_decode() until it answers "no frame yet"; to send, it calls bytes_codec_encode() once per
// message and writes out the send buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/wire/bytes_mut.hpp"

namespace vmk_common {

// Payloads must stay below this; a 4-byte header can express up to 2^30 - 1.
inline constexpr std::size_t kMaxFramePayload = (std::size_t{1} << 30) - 1;
// The most the decoder reserves ahead of the buffered bytes, whatever a header announces.
inline constexpr std::size_t kFrameReserveLimit = 256 * 1024;

struct AwaitingHeader {
  bool operator==(const AwaitingHeader&) const = default;
};
// A header has been consumed; its payload of `length` bytes is not complete yet.
struct AwaitingPayload {
  std::size_t length = 0;
  bool operator==(const AwaitingPayload&) const = default;
};
using DecodeState = std::variant<AwaitingHeader, AwaitingPayload>;

struct BytesCodec {
  DecodeState decode_state = AwaitingHeader{};
  // Largest payload length the decoder accepts; the default means no limit beyond the header's.
  std::size_t max_frame_length = std::numeric_limits<std::size_t>::max();
  // No headers are written or read.
  bool raw = false;
};

struct FrameHeader {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};

// The shortest header for a payload of this length; none when the length is 2^30 or more.
std::optional<FrameHeader> frame_header(std::size_t payload_length);

// Appends one frame to `dst`. Fails with InvalidInput "Overflow" for a payload of 2^30 bytes or more,
// leaving `dst` as it was.
Result<void> bytes_codec_encode(const BytesCodec& codec, std::span<const std::uint8_t> payload,
                                BytesMut& dst);
// The same, appending to a vector that is about to be written.
Result<void> bytes_codec_encode(const BytesCodec& codec, std::span<const std::uint8_t> payload,
                                std::vector<std::uint8_t>& dst);

// Appends the header of a frame whose `payload_length` bytes the caller writes next, into the room
// this reserves after it (no header in raw mode). Fails as bytes_codec_encode() does, leaving `dst` as
// it was.
Result<void> bytes_codec_encode_header(const BytesCodec& codec, std::size_t payload_length, BytesMut& dst);

// Takes at most one complete frame off the front of `src`. Answers nullopt while more bytes are needed.
// A payload longer than max_frame_length fails with InvalidData "Too big packet" and leaves its header
// in `src`, so a further call fails the same way.
Result<std::optional<BytesMut>> bytes_codec_decode(BytesCodec& codec, BytesMut& src);

}  // namespace vmk_common
