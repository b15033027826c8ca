// Version texts as comparable numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace vmk_common {

// One comparable number for a version text such as "1.4.6-2"; never fails.
std::int64_t get_version_number(std::string_view version);

}  // namespace vmk_common
