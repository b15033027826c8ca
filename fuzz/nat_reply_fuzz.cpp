// libFuzzer target for the NAT test's handling of the rendezvous server's replies.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "nat_reply_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto failure = korvane::fuzz::check_nat_reply(std::span(data, size));
  if (failure) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
