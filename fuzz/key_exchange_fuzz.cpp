// libFuzzer target for the client steps of the key exchange over a scripted stream.
#include <cstdio>
#include <cstdlib>

#include "key_exchange_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = korvane_fuzz::check_key_exchange({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
