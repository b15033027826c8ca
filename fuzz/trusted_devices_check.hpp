// The property the trusted_devices fuzz target checks, shared with the unit test that replays its
// corpus: reading never crashes, and a list that is read writes back to text that reads as the
// same list and writes the same again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vmk_common/config/trusted_devices.hpp"

namespace korvane::fuzz {

// None when the property holds for `input`, else what went wrong.
inline std::optional<std::string> check_trusted_devices(std::string_view input) {
  using vmk_common::config::trusted_devices_from_json;
  using vmk_common::config::trusted_devices_to_json;
  const auto first = trusted_devices_from_json(input);
  if (!first) return std::nullopt;
  const auto encoded = trusted_devices_to_json(*first);
  if (!encoded) return "an accepted list cannot be written";
  const auto second = trusted_devices_from_json(*encoded);
  if (!second) return "written list does not read back: " + *encoded;
  if (*second != *first) return "re-read list differs: " + *encoded;
  if (trusted_devices_to_json(*second) != encoded) return "second encoding differs: " + *encoded;
  return std::nullopt;
}

}  // namespace korvane::fuzz
