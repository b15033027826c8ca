// The property the bytes_codec fuzz target checks, shared with the test that replays its corpus.
//
// Input: one control byte, then the byte stream. The control byte picks the largest accepted payload
// (bits 0-1), raw mode (bit 2) and the size of the pieces the stream arrives in (bits 3-7: 1 to 32).
// Fed piece by piece, the decoder must give exactly the frames an independent reading of the whole
// stream finds, fail with "Too big packet" exactly where that reading does (and again when asked
// again), and each frame must re-encode with the shortest header and decode back to itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmk_common/wire/bytes_codec.hpp"

namespace korvane_fuzz {

struct ReferenceFrames {
  std::vector<std::vector<std::uint8_t>> frames;
  bool too_big = false;  // the stream stops at a header announcing more than the limit
};

// The frames of a whole stream, read straight from the header layout.
inline ReferenceFrames reference_frames(std::span<const std::uint8_t> stream, std::size_t limit) {
  ReferenceFrames out;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t header = (stream[pos] & 3u) + 1;
    if (stream.size() - pos < header) break;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < header; ++i)
      value |= std::uint64_t{stream[pos + i]} << (8 * i);
    const std::size_t length = static_cast<std::size_t>(value >> 2);
    if (length > limit) {
      out.too_big = true;
      break;
    }
    if (stream.size() - pos - header < length) break;
    out.frames.emplace_back(stream.begin() + pos + header, stream.begin() + pos + header + length);
    pos += header + length;
  }
  return out;
}

struct CodecInput {
  vmk_common::BytesCodec codec;
  std::size_t piece = 1;
  std::span<const std::uint8_t> stream;
};

// What the control byte asks for; none for the empty input.
inline std::optional<CodecInput> codec_input(std::span<const std::uint8_t> input) {
  if (input.empty()) return std::nullopt;
  constexpr std::size_t kLimits[] = {std::numeric_limits<std::size_t>::max(), 0, 0x3F, 0x3FFF};
  CodecInput out;
  out.codec.max_frame_length = kLimits[input[0] & 3u];
  out.codec.raw = (input[0] & 4u) != 0;
  out.piece = (input[0] >> 3) + 1u;
  out.stream = input.subspan(1);
  return out;
}

// Empty when the property holds, else what broke.
inline std::string check_bytes_codec(std::span<const std::uint8_t> input) {
  using namespace vmk_common;
  auto parsed = codec_input(input);
  if (!parsed) return {};
  auto& codec = parsed->codec;
  const auto stream = parsed->stream;
  const std::size_t piece = parsed->piece;

  std::vector<std::vector<std::uint8_t>> frames;
  std::optional<Error> failed;
  BytesMut rx;
  for (std::size_t pos = 0; pos < stream.size() && !failed; pos += piece) {
    rx.extend(stream.subspan(pos, std::min(piece, stream.size() - pos)));
    for (;;) {
      auto frame = bytes_codec_decode(codec, rx);
      if (!frame) {
        failed = frame.error();
        break;
      }
      if (!*frame) break;
      if (codec.raw && (*frame)->empty()) return "raw mode gave an empty frame";
      frames.emplace_back((*frame)->begin(), (*frame)->end());
    }
  }

  if (codec.raw) {
    if (failed) return "raw mode failed: " + failed->text;
    std::vector<std::uint8_t> joined;
    for (const auto& f : frames)
      joined.insert(joined.end(), f.begin(), f.end());
    if (!std::equal(joined.begin(), joined.end(), stream.begin(), stream.end())) {
      return "raw mode changed the bytes";
    }
    return {};
  }

  const auto expected = reference_frames(stream, codec.max_frame_length);
  if (frames != expected.frames) return "frames differ from the reference reading";
  if (expected.too_big != failed.has_value()) return "a too-big header was missed or invented";
  if (failed) {
    if (failed->kind != ErrorKind::InvalidData || failed->text != "Too big packet") {
      return "unexpected failure: " + failed->text;
    }
    const auto again = bytes_codec_decode(codec, rx);
    if (again || again.error().text != failed->text) return "a second call after too big did not fail alike";
  }

  for (const auto& f : frames) {
    BytesMut tx;
    if (!bytes_codec_encode(BytesCodec{}, f, tx)) return "encoding a decoded frame failed";
    const auto header = frame_header(f.size());
    if (!header || tx.size() != header->size + f.size()) return "the encoder did not use the shortest header";
    BytesCodec fresh;
    auto back = bytes_codec_decode(fresh, tx);
    if (!back || !*back || !std::equal((*back)->begin(), (*back)->end(), f.begin(), f.end()) || !tx.empty()) {
      return "a re-encoded frame does not decode to itself";
    }
  }
  return {};
}

}  // namespace korvane_fuzz
