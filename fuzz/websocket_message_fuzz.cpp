// libFuzzer target: received and sent WebSocket messages, plain and sealed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "websocket_message_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = korvane_fuzz::check_websocket_message({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
