#pragma once

#include <string_view>

namespace korvane {

// The version of the running product.
std::string_view version();

}  // namespace korvane
