// libFuzzer target for the strict JSON reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "json_reader_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto failure =
      korvane::fuzz::check_json_reader(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    // Aborting makes libFuzzer report the input as a crash and save it; a normal return would let
    // the broken property pass unnoticed.
    std::abort();
  }
  return 0;
}
