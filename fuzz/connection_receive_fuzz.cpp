// libFuzzer target for the IPC connection's read loop: buffering, growth, yielding and decoding.
#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstdlib>

#include "connection_receive_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = korvane::fuzz::check_connection_receive(
      {data, size}, [] { return __sanitizer_get_current_allocated_bytes(); });
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
