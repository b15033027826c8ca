// Splitting a text into its lines.
#pragma once

#include <string_view>
#include <vector>

namespace vmk_common {

// The lines of `text`, split at "\n" with a "\r" before it dropped; no empty line follows a final line
// break, and a "\r" not before a "\n" stays. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vmk_common
