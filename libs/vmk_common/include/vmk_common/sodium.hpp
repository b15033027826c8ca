// libsodium is initialised once per process before first use.
#pragma once

namespace vmk_common {

// Runs sodium_init() once; every module calls this before its first libsodium call.
void ensure_sodium();

}  // namespace vmk_common
