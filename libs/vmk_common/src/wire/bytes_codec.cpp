/*
 * Frames payloads behind a little-endian header of one to four bytes: its low two bits hold the
 * header size minus one, the rest the payload length. The decoder takes frames off the front of a
 * receive buffer. Once it has consumed a header it keeps the length in the codec, so it can be
 * called again as more bytes arrive. In raw mode there are no headers, and decoding hands over
 * whatever is buffered.
 */
#include "vmk_common/wire/bytes_codec.hpp"

#include <algorithm>

namespace vmk_common {
namespace {

constexpr const char* kOverflowText = "Overflow";
constexpr const char* kTooBigText = "Too big packet";

}  // namespace

std::optional<FrameHeader> frame_header(std::size_t n) {
  if (n > kMaxFramePayload) return std::nullopt;
  FrameHeader h;
  // A payload of 100 bytes gives 400, then 401 with the size bits, sent as 91 01. The decoder
  // finds 0x91 & 3 = 1, so two header bytes, and 401 >> 2 = 100.
  std::uint32_t v = static_cast<std::uint32_t>(n) << 2;
  if (n <= 0x3F) {
    h.size = 1;
  } else if (n <= 0x3FFF) {
    v |= 1;
    h.size = 2;
  } else if (n <= 0x3FFFFF) {
    v |= 2;
    h.size = 3;
  } else {
    v |= 3;
    h.size = 4;
  }
  for (std::size_t i = 0; i < h.size; ++i)
    h.bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return h;
}

namespace {

// BytesMut::reserve() takes the extra room wanted and vector::reserve() the total, hence two
// overloads.
void reserve_more(BytesMut& dst, std::size_t n) {
  dst.reserve(n);
}
void reserve_more(std::vector<std::uint8_t>& dst, std::size_t n) {
  dst.reserve(dst.size() + n);
}
void append(BytesMut& dst, std::span<const std::uint8_t> bytes) {
  dst.extend(bytes);
}
void append(std::vector<std::uint8_t>& dst, std::span<const std::uint8_t> bytes) {
  dst.insert(dst.end(), bytes.begin(), bytes.end());
}

template <class Buffer>
Result<void> encode_into(const BytesCodec& codec, std::span<const std::uint8_t> payload, Buffer& dst) {
  if (codec.raw) {
    reserve_more(dst, payload.size());
    append(dst, payload);
    return {};
  }
  const auto header = frame_header(payload.size());
  if (!header) return fail(ErrorKind::InvalidInput, kOverflowText);
  reserve_more(dst, header->size + payload.size());
  append(dst, header->span());
  append(dst, payload);
  return {};
}

}  // namespace

Result<void> bytes_codec_encode(const BytesCodec& codec, std::span<const std::uint8_t> payload,
                                BytesMut& dst) {
  return encode_into(codec, payload, dst);
}

Result<void> bytes_codec_encode(const BytesCodec& codec, std::span<const std::uint8_t> payload,
                                std::vector<std::uint8_t>& dst) {
  return encode_into(codec, payload, dst);
}

Result<void> bytes_codec_encode_header(const BytesCodec& codec, std::size_t payload_length, BytesMut& dst) {
  if (codec.raw) {
    dst.reserve(payload_length);
    return {};
  }
  const auto header = frame_header(payload_length);
  if (!header) return fail(ErrorKind::InvalidInput, kOverflowText);
  dst.reserve(header->size + payload_length);
  dst.extend(header->span());
  return {};
}

Result<std::optional<BytesMut>> bytes_codec_decode(BytesCodec& codec, BytesMut& src) {
  if (codec.raw) {
    if (src.empty()) return std::nullopt;
    return src.split();
  }
  std::size_t length = 0;
  if (const auto* awaiting = std::get_if<AwaitingPayload>(&codec.decode_state)) {
    length = awaiting->length;
  } else {
    if (src.empty()) return std::nullopt;
    const std::size_t header_size = (src[0] & 3u) + 1;
    if (src.size() < header_size) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < header_size; ++i)
      v |= std::uint32_t{src[i]} << (8 * i);
    length = v >> 2;
    // Nothing has been consumed yet, so another call on the same bytes fails the same way.
    if (length > codec.max_frame_length) return fail(ErrorKind::InvalidData, kTooBigText);
    src.advance(header_size);
    const std::size_t missing = length > src.size() ? length - src.size() : 0;
    // The length is only the sender's claim, so the room reserved before the payload arrives is
    // capped.
    src.reserve(std::min(missing, kFrameReserveLimit));
    codec.decode_state = AwaitingPayload{length};
  }
  if (src.size() < length) return std::nullopt;
  // An empty frame also gets here and yields an empty buffer, whereas nullopt means that more
  // bytes are needed.
  codec.decode_state = AwaitingHeader{};
  return src.split_to(length);
}

}  // namespace vmk_common
