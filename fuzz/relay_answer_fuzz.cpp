// libFuzzer target for the answer frame of the rendezvous server's HTTP relay.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "relay_answer_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto failure =
      korvane::fuzz::check_relay_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
