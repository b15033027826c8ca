// The property the webrtc_fragments fuzz target checks, shared with the test that replays its corpus.
//
// Input: one control byte, then records of four bytes, each one received data-channel message: its
// header byte, its payload length (16 bits, little-endian; up to 65 535, so a fragment fits the
// 65 536-byte read) and a seed the payload bytes are made from. The control byte picks the largest
// message (bits 0-1). Joined one by one as the transport joins them, the fragments must give exactly
// the messages and errors an independent reading of the fragment rules gives, hold no more room than a
// small multiple of the message under way, and every message must leave as webrtc_fragment()s that
// join back to itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmk_common/net/webrtc.hpp"

namespace korvane_fuzz {

struct Fragment {
  std::vector<std::uint8_t> bytes;  // header byte, then payload
};

struct FragmentInput {
  std::size_t max_frame_size = 0;
  std::vector<Fragment> fragments;
};

// What one input asks for; the payloads of one input are capped in total so that one input stays cheap.
inline std::optional<FragmentInput> fragment_input(std::span<const std::uint8_t> input) {
  if (input.empty()) return std::nullopt;
  constexpr std::size_t kLimits[] = {vmk_common::webrtc_max_frame_size, 0, 100, 130'000};
  constexpr std::size_t kPayloadBudget = 8u << 20;
  FragmentInput out;
  out.max_frame_size = kLimits[input[0] & 3u];
  std::size_t total = 0;
  for (std::size_t pos = 1; pos + 4 <= input.size(); pos += 4) {
    const std::size_t length = input[pos + 1] | (std::size_t{input[pos + 2]} << 8);
    if (total + length > kPayloadBudget) break;
    total += length;
    Fragment f;
    f.bytes.reserve(length + 1);
    f.bytes.push_back(input[pos]);
    for (std::size_t i = 0; i < length; ++i)
      f.bytes.push_back(static_cast<std::uint8_t>(input[pos + 3] + i * 7));
    out.fragments.push_back(std::move(f));
  }
  return out;
}

// One outcome per fragment: a message, nothing (more to come), or an error text.
struct Outcome {
  std::optional<std::vector<std::uint8_t>> message;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// The fragment rules read straight: header 0 ends, 1 continues with at least one byte, the message
// stays within the limit; after an error the partial message is dropped.
inline std::vector<Outcome> reference_outcomes(const FragmentInput& in) {
  std::vector<Outcome> out;
  std::vector<std::uint8_t> partial;
  for (const auto& f : in.fragments) {
    const std::uint8_t h = f.bytes[0];
    const std::size_t p = f.bytes.size() - 1;
    Outcome o;
    if (h > 1) {
      o.error = "WebRTC fragment header " + std::to_string(h) + " is neither FRAG_END nor FRAG_MORE";
    } else if (h == 1 && p == 0) {
      o.error = "WebRTC FRAG_MORE fragment carries no payload";
    } else if (partial.size() + p > in.max_frame_size) {
      o.error = "WebRTC reassembled message exceeded maximum frame size";
    } else {
      partial.insert(partial.end(), f.bytes.begin() + 1, f.bytes.end());
      if (h == 0) o.message = std::exchange(partial, {});
    }
    if (!o.error.empty()) partial.clear();
    out.push_back(std::move(o));
  }
  return out;
}

// Joins `fragments` as the receiver does; errors reset the partial message as the receiver's reset does.
// Empty when the room held stayed bounded, else what broke.
inline std::string join_all(const std::vector<Fragment>& fragments, std::size_t max_frame_size,
                            std::vector<Outcome>& out) {
  using namespace vmk_common;
  BytesMut assembly;
  BytesMut read_buffer;
  for (const auto& f : fragments) {
    read_buffer.extend(f.bytes);
    auto joined = webrtc_join_fragment(assembly, read_buffer, f.bytes.size(), max_frame_size);
    if (!read_buffer.empty()) return "the fragment was left in the read buffer";
    Outcome o;
    if (!joined) {
      if (joined.error().kind != ErrorKind::InvalidData)
        return "an error of another kind: " + joined.error().text;
      o.error = joined.error().text;
      assembly = BytesMut();
    } else if (*joined) {
      o.message.emplace((*joined)->begin(), (*joined)->end());
      if (o.message->size() > max_frame_size) return "a message over the limit";
    }
    // The message under way holds a small multiple of its bytes.
    if (assembly.capacity() > 4 * assembly.size() + 128) return "the partial message holds too much room";
    out.push_back(std::move(o));
  }
  return {};
}

inline std::string check_webrtc_fragments(std::span<const std::uint8_t> input) {
  using namespace vmk_common;
  const auto parsed = fragment_input(input);
  if (!parsed) return {};
  std::vector<Outcome> got;
  if (auto broke = join_all(parsed->fragments, parsed->max_frame_size, got); !broke.empty()) return broke;
  if (got != reference_outcomes(*parsed)) return "outcomes differ from the reference reading";

  // What was received leaves again as fragments of at most 60 000 payload bytes and joins back.
  for (const auto& o : got) {
    if (!o.message) continue;
    const auto& m = *o.message;
    std::vector<Fragment> sent;
    for (std::size_t i = 0; i < webrtc_fragment_count(m.size()); ++i)
      sent.push_back(Fragment{webrtc_fragment(m, i)});
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const bool last = i + 1 == sent.size();
      if (sent[i].bytes[0] != (last ? FRAG_END : FRAG_MORE)) return "a sent fragment has the wrong header";
      if (!last && sent[i].bytes.size() != webrtc_fragment_payload + 1) return "a sent FRAG_MORE is not full";
      if (last && sent[i].bytes.size() > webrtc_fragment_payload + 1) return "a sent fragment is too long";
    }
    std::vector<Outcome> back;
    if (auto broke = join_all(sent, webrtc_max_frame_size, back); !broke.empty()) return broke;
    if (back.empty() || back.back().message != m) return "sent fragments do not join back to the message";
    for (std::size_t i = 0; i + 1 < back.size(); ++i)
      if (back[i].message || !back[i].error.empty()) return "a sent FRAG_MORE ended the message";
  }
  return {};
}

}  // namespace korvane_fuzz
