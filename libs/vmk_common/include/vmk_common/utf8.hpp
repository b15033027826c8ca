// UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vmk_common {

bool is_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence that starts at bytes[i] (overlong forms, surrogates and code
// points beyond U+10FFFF are invalid), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// Replaces every invalid sequence by U+FFFD, one replacement per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

// Valid UTF-8 text without Unicode white space (White_Space property) at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vmk_common
