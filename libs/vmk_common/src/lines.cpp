/*
 * Splits text into views of its lines without their endings; a final newline adds no empty line,
 * and an unterminated last line keeps its '\r'.
 */
#include "vmk_common/lines.hpp"

namespace vmk_common {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace vmk_common
