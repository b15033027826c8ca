// The property the bundle_manifest fuzz target checks, shared with the unit test that replays its
// corpus: reading an update bundle's manifest never crashes, and the format has one spelling, so
// whatever the reader accepts the writer gives back byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "updater/bundle_manifest.hpp"

namespace korvane::fuzz {

inline std::optional<std::string> check_bundle_manifest(std::string_view input) {
  const auto manifest = updater::parse_manifest(input);
  if (!manifest) return std::nullopt;
  const auto written = updater::write_manifest(*manifest);
  if (!written) return "the writer refuses an accepted manifest: " + written.error().text;
  if (*written != input) return "an accepted manifest is written differently";
  return std::nullopt;
}

}  // namespace korvane::fuzz
