// libFuzzer target: arbitrary bytes as a STUN server's reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "stun_reply_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto failure =
      korvane_fuzz::check_stun_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
