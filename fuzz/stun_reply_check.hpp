// Properties of the STUN reply reader for the fuzz target and its seed corpus: any bytes are read
// without a crash, and an accepted reply is bound to its transaction and to its exact length.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vmk_common/net/stun.hpp"

namespace korvane_fuzz {

// Empty when the properties hold, else what broke. The transaction id is taken from the input itself,
// so that the fuzzer reaches the attributes.
inline std::string check_stun_reply(std::string_view input) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()),
                                            input.size());
  vmk_common::StunTransactionId id{};
  if (bytes.size() >= 20) std::copy_n(bytes.begin() + 8, id.size(), id.begin());
  const auto reply = vmk_common::parse_stun_reply(bytes, id);
  if (!reply) return {};
  auto other = id;
  other[11] ^= 0x01;
  if (vmk_common::parse_stun_reply(bytes, other)) return "accepted under another transaction id";
  if (vmk_common::parse_stun_reply(bytes.first(bytes.size() - 4), id))
    return "accepted without its last 4 bytes";
  if (reply->mapped && !reply->success) return "an error response carries an address";
  if (reply->mapped && reply->mapped->address().is_v6() == reply->mapped->address().is_v4())
    return "an address of no family";
  return {};
}

}  // namespace korvane_fuzz
