// The property the nat_reply fuzz target checks, shared with the unit test that replays its corpus.
// An input scripts what the rendezvous server sends on the NAT test's two connections: frames, each a
// 2-byte little-endian length and that many bytes (a length past the end takes the rest), read in order
// the way the test reads them: per connection at most two frames, one key exchange passed over. Whatever
// arrives, the reply handling never crashes, takes a port only from a NatTestResponse, stores the
// server list with every server in its place and at no more than the frame's size, and decides a type
// only from two ports above 0: ASYMMETRIC for one port, SYMMETRIC for two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/nat_test.hpp"
#include "vmk_common/wire/protos/rendezvous.hpp"

namespace korvane::fuzz {

inline std::vector<std::span<const std::uint8_t>> nat_reply_frames(std::span<const std::uint8_t> input) {
  std::vector<std::span<const std::uint8_t>> frames;
  while (input.size() >= 2) {
    const std::size_t length = std::min<std::size_t>(input[0] | (input[1] << 8), input.size() - 2);
    frames.push_back(input.subspan(2, length));
    input = input.subspan(2 + length);
  }
  return frames;
}

inline std::optional<std::string> check_nat_reply(std::span<const std::uint8_t> input) {
  using namespace vmk_common::protos;
  const auto frames = nat_reply_frames(input);
  std::size_t next = 0;
  std::int32_t ports[2] = {0, 0};
  for (int connection = 0; connection < 2; ++connection) {
    std::optional<RendezvousMessage> reply;
    std::span<const std::uint8_t> reply_frame;
    for (int read = 0; read < 2 && next < frames.size(); ++read) {
      const auto frame = frames[next++];
      const auto step = common::read_reply_frame(frame);
      const auto parsed = parse_rendezvous_message(frame);
      if (step.kind == common::ReplyFrame::Kind::Undecodable) {
        if (parsed) return "a frame that decodes was taken as undecodable";
        break;
      }
      if (!parsed) return "a frame that does not decode was taken";
      const bool key_exchange = std::holds_alternative<KeyExchangeMessage>(parsed->payload);
      if (key_exchange != (step.kind == common::ReplyFrame::Kind::KeyExchange)) {
        return "a key exchange was not told apart from an answer";
      }
      if (key_exchange) {
        if (step.message) return "a key exchange was handed over";
        continue;
      }
      if (!step.message || !(*step.message == *parsed)) return "the message handed over is not the frame's";
      reply = step.message;
      reply_frame = frame;
      break;
    }
    // No answer on a connection ends the attempt: the second connection is never made.
    if (!reply) break;
    const auto answer = common::nat_answer(*reply);
    const auto* response = std::get_if<NatTestResponse>(&reply->payload);
    if (response == nullptr) {
      if (answer.port != 0 || answer.server_list) return "a port or server list taken from another member";
      continue;
    }
    if (answer.port != response->port) return "the port taken is not the one reported";
    if (answer.server_list != response->server_list) return "the server list taken is not the one sent";
    ports[connection] = answer.port;
    if (!answer.server_list) continue;
    const auto& servers = answer.server_list->servers;
    const std::string joined = common::joined_server_list(*answer.server_list);
    if (joined.size() > reply_frame.size()) return "the stored server list is larger than its frame";
    std::size_t at = 0;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (i > 0) {
        if (at >= joined.size() || joined[at] != ',') return "servers not separated by \",\"";
        ++at;
      }
      if (joined.compare(at, servers[i].size(), servers[i]) != 0) return "a server is not in its place";
      at += servers[i].size();
    }
    if (at != joined.size()) return "the stored server list holds more than the servers";
  }
  const auto type = common::nat_type_from_ports(ports[0], ports[1]);
  if (ports[0] > 0 && ports[1] > 0) {
    if (!type) return "two reported ports gave no type";
    if (*type != (ports[0] == ports[1] ? 1 : 2)) return "the type does not follow the two ports";
  } else if (type) {
    return "a type was decided without two ports above 0";
  }
  return std::nullopt;
}

}  // namespace korvane::fuzz
