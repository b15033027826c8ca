// libFuzzer target for the bundle manifest of an update image.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bundle_manifest_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto failure =
      korvane::fuzz::check_bundle_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
