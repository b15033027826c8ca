// The property the relay_answer fuzz target checks, shared with the unit test that replays its corpus:
// an answer frame from the rendezvous server's HTTP relay is accepted only when it is within its size
// limits and holds an HttpProxyResponse, and then it is exactly that response; whatever it holds, the
// frame is refused by its size before it is parsed.
//
// Input: byte 0 picks the body limit (0 to 4 080 bytes), the rest is the opened frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/api_client.hpp"
#include "vmk_common/wire/protos/rendezvous.hpp"

namespace korvane::fuzz {

inline std::optional<std::string> check_relay_answer(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const std::size_t limit = static_cast<unsigned char>(input[0]) * std::size_t{16};
  const std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(input.data()) + 1,
                                            input.size() - 1);
  const auto answer = read_relay_answer(frame, limit);
  if (frame.size() > limit + kRelayEnvelopeBytes) {
    if (answer) return "accepted a frame over the size limit";
    if (!answer.error().text.starts_with("TCP proxy response exceeds "))
      return "a frame over the size limit was not refused for its size";
    return std::nullopt;
  }
  const auto parsed = vmk_common::protos::parse_rendezvous_message(frame);
  const auto* response =
      parsed ? std::get_if<vmk_common::protos::HttpProxyResponse>(&parsed->payload) : nullptr;
  if (!parsed) {
    if (answer) return "accepted a frame that does not parse";
    return std::nullopt;
  }
  if (response == nullptr) {
    if (answer || answer.error().text != "Unexpected response from TCP proxy")
      return "another message was not refused as unexpected";
    return std::nullopt;
  }
  if (response->body.size() > limit) {
    if (answer) return "accepted a body over the limit";
    if (answer.error().text != "TCP proxy response body exceeds " + std::to_string(limit) + " bytes")
      return "a body over the limit was refused with another text";
    return std::nullopt;
  }
  if (!answer) return "refused an answer within the limits: " + answer.error().text;
  if (!(*answer == *response)) return "the answer is not the response in the frame";
  return std::nullopt;
}

}  // namespace korvane::fuzz
