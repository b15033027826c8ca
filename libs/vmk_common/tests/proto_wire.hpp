// Protobuf wire pieces for tests and benchmarks that build messages byte by byte: inputs too long or
// too odd to spell in hex, and peers' replies.
#pragma once

#include <cstdint>
#include <vector>

namespace vmk_common::test {

inline void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A length-delimited field: its key, its length, its content.
inline void put_bytes(std::vector<std::uint8_t>& out, std::uint32_t number,
                      const std::vector<std::uint8_t>& content) {
  put_varint(out, (std::uint64_t{number} << 3) | 2);
  put_varint(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

inline std::vector<std::uint8_t> length_delimited(std::uint32_t number,
                                                  const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> out;
  put_bytes(out, number, content);
  return out;
}

// A varint field.
inline void put_uint(std::vector<std::uint8_t>& out, std::uint32_t number, std::uint64_t value) {
  put_varint(out, std::uint64_t{number} << 3);
  put_varint(out, value);
}

}  // namespace vmk_common::test
