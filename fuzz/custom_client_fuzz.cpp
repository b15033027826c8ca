// libFuzzer target for the custom-client file: its text, and the JSON message inside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "custom_client_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static korvane::fuzz::CustomClientHarness harness;
  const auto failure = harness.check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
