// libFuzzer target: data-channel fragments joined into messages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "webrtc_fragments_check.hpp"

// Runs the shared fragment check on one input and turns any failure text it returns into a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = korvane_fuzz::check_webrtc_fragments({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    // libFuzzer saves an input only when the process dies; a plain return would count as a pass.
    std::abort();
  }
  return 0;
}
