// libFuzzer target for the frame header decoder.
#include <cstdio>
#include <cstdlib>

#include "bytes_codec_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = korvane_fuzz::check_bytes_codec({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
