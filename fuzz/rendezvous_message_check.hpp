// The property every input must keep: the reader either rejects it, or its message writes out and reads
// back as the same value, and writing that again gives the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "vmk_common/wire/protos/rendezvous.hpp"

namespace korvane_fuzz {

// Empty when the property holds, else what broke.
inline std::string check_rendezvous_round_trip(std::span<const std::uint8_t> input) {
  using namespace vmk_common::protos;
  const auto first = parse_rendezvous_message(input);
  if (!first) return {};
  const auto bytes = write_rendezvous_message(*first);
  if (!bytes) return "writing an accepted message failed: " + bytes.error().text;
  const auto second = parse_rendezvous_message(*bytes);
  if (!second) return "reading our own output failed: " + second.error().text;
  if (!(*second == *first)) return "the message read back differs";
  const auto again = write_rendezvous_message(*second);
  if (!again || *again != *bytes) return "writing the message read back gave other bytes";
  return {};
}

}  // namespace korvane_fuzz
