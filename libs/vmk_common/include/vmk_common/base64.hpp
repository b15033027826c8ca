// Standard Base64 (RFC 4648 alphabet, "=" padding), decoded strictly: no whitespace, exact padding,
// nothing after it, and unused trailing bits must be zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vmk_common {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vmk_common
