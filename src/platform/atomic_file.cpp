/*
 * Sets the mode and the temporary-file rules for vmk_common::safe_write, which does the
 * replacement, and passes on only the error inside its failure.
 */
#include "platform/atomic_file.hpp"

#include <unistd.h>

#include <string>

#include "vmk_common/safe_file.hpp"

namespace korvane::platform::macos {

using vmk_common::Result;

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data) {
  vmk_common::SafeWriteOptions options;
  options.mode = 0644;
  const std::string temporary = path.filename().native() + ".tmp." + std::to_string(::getpid());
  // The same name is given at every call. The lambda refers to the local string, which outlives
  // the safe_write call.
  options.temporary_name = [&temporary](unsigned) { return temporary; };
  options.existing_temporary = vmk_common::ExistingTemporary::RemoveAndFail;
  auto written = vmk_common::safe_write(path, data, options);
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}

}  // namespace korvane::platform::macos
