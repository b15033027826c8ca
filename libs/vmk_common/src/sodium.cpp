#include "vmk_common/sodium.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace vmk_common {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init only fails when no random source exists; nothing can work without one.
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace vmk_common
