// The property every input must keep: the parser either rejects it, or its serialised form parses
// again to the same URL (the same serialisation and the same host).
#pragma once

#include <string>
#include <string_view>

#include "vmk_common/net/url.hpp"

namespace korvane_fuzz {

// Empty when the property holds, else what broke.
inline std::string check_url_round_trip(std::string_view input) {
  const auto first = vmk_common::Url::parse(input);
  if (!first) return {};
  const auto second = vmk_common::Url::parse(first->href());
  if (!second) return "the serialised URL " + first->href() + " does not parse";
  if (second->href() != first->href()) return "reparsing " + first->href() + " gave " + second->href();
  if (second->host() != first->host() || second->port() != first->port())
    return "the host changed on reparsing";
  return {};
}

}  // namespace korvane_fuzz
