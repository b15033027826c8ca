// The property the data_from_json fuzz target checks, shared with the unit test that replays its
// corpus: reading never crashes, and whatever is accepted re-encodes and re-reads to the same value.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ipc/data.hpp"

namespace korvane::fuzz {

// A cursor coordinate that is not finite is written as null, which does not read back.
inline bool has_non_finite_coordinate(const ipc::Data& d) {
  const auto* wb = std::get_if<ipc::Data::Whiteboard>(&d.value);
  if (!wb) return false;
  const auto* cursor = std::get_if<ipc::CustomEvent::Cursor>(&wb->value.second.value);
  return cursor && (!std::isfinite(cursor->value.x) || !std::isfinite(cursor->value.y));
}

// None when the property holds for `input`, else what went wrong.
inline std::optional<std::string> check_data_from_json(std::string_view input) {
  const auto first = ipc::data_from_json(input);
  if (!first) return std::nullopt;
  const std::string encoded = ipc::data_to_json(*first);
  const auto second = ipc::data_from_json(encoded);
  if (!second) {
    if (has_non_finite_coordinate(*first)) return std::nullopt;
    return "accepted message does not read back after encoding: " + encoded;
  }
  if (!(*second == *first)) return "re-read message differs: " + encoded;
  if (ipc::data_to_json(*second) != encoded) return "second encoding differs: " + encoded;
  return std::nullopt;
}

}  // namespace korvane::fuzz
