/*
 * Checks, repairs, counts and trims UTF-8 text. Validation and the lossy copy share one strict
 * step, sequence_length(), which rejects overlong forms, surrogates and values above U+10FFFF.
 * Counting and trimming do not validate: they go by lead and continuation bytes, so their results
 * are meaningful for text that is already valid.
 */
#include "vmk_common/utf8.hpp"

#include <cstdint>

namespace vmk_common {
namespace {

// Length of the valid sequence starting at bytes[i], or 0 when it is not valid. When `valid_prefix`
// is given, it receives how many bytes form the longest prefix that could still have been valid.
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t* valid_prefix) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t b0 = at(i);
  std::size_t need = 0;
  // These bounds apply to the second byte alone, and four leads narrow them. E0 needs at least A0,
  // because E0 80 80 would be an overlong form, and ED stops at 9F to shut out surrogates. F0
  // excludes overlong forms and F4 excludes values above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) {
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    if (valid_prefix) *valid_prefix = 0;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool ok =
        i + k < bytes.size() && at(i + k) >= (k == 1 ? lo : 0x80) && at(i + k) <= (k == 1 ? hi : 0xBF);
    if (!ok) {
      if (valid_prefix) *valid_prefix = k - 1;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  return sequence_length(bytes, i, nullptr);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i, nullptr);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t prefix = 0;
    const std::size_t n = sequence_length(bytes, i, &prefix);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // For E2 82 41 the prefix is 1, so E2 82 becomes one U+FFFD and reading resumes at 41, which
      // is kept. The + 1 guarantees progress when the prefix is 0.
      i += prefix + 1;
    }
  }
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode_at(std::string_view text, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(text[i + k])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

std::size_t length_from_lead(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = length_from_lead(static_cast<std::uint8_t>(text[begin]));
    // The length test comes first, so that decode_at() does not read past a sequence cut off by
    // the end.
    if (begin + n > text.size() || !is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back from the last byte to its lead: for E3 80 80 start lands on E3, and the three
    // bytes decode to U+3000.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    if (!is_white_space(decode_at(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vmk_common
