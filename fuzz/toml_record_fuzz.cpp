// libFuzzer target for the configuration record reader.
#include <cstdio>
#include <cstdlib>

#include "toml_record_check.hpp"

// Views the bytes as text by explicit size, so embedded zeros reach the check; a broken round trip
// prints its reason and aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure =
      korvane_fuzz::check_toml_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
