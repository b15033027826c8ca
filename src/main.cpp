#include <cstdio>
#include <cstdlib>

#include "service_entry.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/tcp.hpp"

int main(int argc, char** argv) {
  vmk_common::ignore_sigpipe();
  const int status = korvane::service_main(argc, argv);
  // Detached threads may still run: flush what was written and end without static destructors.
  vmk_common::log::flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
