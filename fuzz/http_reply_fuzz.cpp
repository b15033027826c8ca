// libFuzzer target for what a request keeps of an HTTP reply: head lines and body chunks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "http_reply_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto failure =
      korvane::fuzz::check_http_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
