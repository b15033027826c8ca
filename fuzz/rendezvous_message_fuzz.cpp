// libFuzzer target for the rendezvous message reader.
#include <cstdio>
#include <cstdlib>

#include "rendezvous_message_check.hpp"

// Turns a non-empty failure text into an abort, which libFuzzer reports as a crash; a rejected
// message counts as a pass.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = korvane_fuzz::check_rendezvous_round_trip({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
