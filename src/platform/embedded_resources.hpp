// The table of files from resources/ that the build compiles into the executable.
#pragma once

#include <span>
#include <string_view>

namespace korvane::platform::macos {

struct EmbeddedResource {
  std::string_view name;  // file name inside resources/
  std::string_view data;  // its bytes, unchanged
};

// In the order the build lists them; generated from resources/ (cmake/EmbedResources.cmake).
std::span<const EmbeddedResource> embedded_resources();

}  // namespace korvane::platform::macos
