/*
 * Formats an input key for log lines: a character in quotes, a raw key code in decimal, or just
 * the key's name.
 */
#include "kestrin/input_key.hpp"

#include <fmt/format.h>

namespace kestrin {
namespace {

// The lead byte tells the length and each further byte carries six bits: U+00E9 becomes 0xC3 0xA9.
// Ranges are not checked here, so quoted_char must sort out invalid values first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Control characters, quotes and backslashes are escaped so a log line stays one readable line.
std::string quoted_char(char32_t c) {
  std::string out = "'";
  if (c == U'\'' || c == U'\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
  out += '\'';
  return out;
}

}  // namespace

std::string input_key_debug(const InputKey& key) {
  if (const auto* layout = std::get_if<InputKey::Layout>(&key.value)) {
    return fmt::format("Layout({})", quoted_char(layout->ch));
  }
  if (const auto* raw = std::get_if<InputKey::Raw>(&key.value)) return fmt::format("Raw({})", raw->code);
  return std::string(key.name());
}

}  // namespace kestrin
