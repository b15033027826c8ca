// Hex helpers for tests: byte tables are written as hex text, spaces allowed.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vmk_common::test {

// Takes both letter cases and throws on other characters. A space may even split a byte: "4 1"
// gives 0x41.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair; -1 means none is pending, since 0 is a valid digit.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  // A digit left without its partner is an error, not a half byte.
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High digit first, with leading zeros kept: 10 gives "0a".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace vmk_common::test
