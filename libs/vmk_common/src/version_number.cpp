#include "vmk_common/version_number.hpp"

#include <charconv>
#include <optional>

namespace vmk_common {
namespace {

// A decimal signed 64-bit integer with an optional sign; nothing else in the text.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::int64_t get_version_number(std::string_view version) {
  const auto dash = version.find('-');
  const std::string_view main = version.substr(0, dash);
  std::optional<std::string_view> suffix;
  if (dash != std::string_view::npos) {
    const std::string_view rest = version.substr(dash + 1);
    suffix = rest.substr(0, rest.find('-'));
  }

  // Unsigned arithmetic wraps like two's complement without the undefined behaviour of signed overflow.
  std::uint64_t n = 0;
  std::uint64_t last = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = main.find('.', start);
    last = static_cast<std::uint64_t>(parse_i64(main.substr(start, dot - start)).value_or(0));
    n = n * 1000 + last;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  n = n - last + last * 10;
  if (suffix) n += static_cast<std::uint64_t>(parse_i64(*suffix).value_or(0));
  return static_cast<std::int64_t>(n);
}

}  // namespace vmk_common
