// libFuzzer target for opening sealed frames: hostile nonces (counter values) and lengths.
#include <cstdio>
#include <cstdlib>

#include "frame_decrypt_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = korvane_fuzz::check_frame_decrypt({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
