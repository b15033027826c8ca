// What the handler's branches share: the tolerated reply and work bound to the end of a branch.
#pragma once

#include <source_location>

#include "vmk_common/error.hpp"
#include "vmk_common/log/log.hpp"

namespace korvane::ipc {

// A reply whose failure is tolerated is only noted at debug level, with where it was sent from.
inline void allow_error(const vmk_common::Result<void>& sent,
                        std::source_location where = std::source_location::current()) {
  if (sent) return;
  VMK_DEBUG("libkorvane::ipc", "Custom {{ kind: {}, error: {:?} }}, libkorvane::ipc:{}:{}:{}",
            vmk_common::error_kind_name(sent.error().kind), sent.error().text, where.file_name(),
            where.line(), where.column());
}

// Runs `f` when it goes out of scope, also when the coroutine holding it is destroyed mid-way.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace korvane::ipc
