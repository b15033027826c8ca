// The file-system side of an IPC listener: the channel directory made safe without following links, the
// removal of entries left behind, and the pid file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vmk_common/error.hpp"

namespace korvane::ipc {

// Directory mode: 0711 for protected channels, 0700 otherwise; socket mode 0666 or 0600.
mode_t ipc_dir_mode(std::string_view postfix);
mode_t ipc_socket_mode(std::string_view postfix);

std::string get_pid_file_path(std::string_view socket_path);

// Creates or repairs the channel directory (owner `euid`, the channel's mode). True when the owner or
// the mode had to be corrected.
vmk_common::Result<bool> prepare_ipc_parent_dir(std::string_view postfix, std::string_view socket_path,
                                                uid_t euid);

// Removes `name` from the directory open as `dir_fd` without following a link; a missing entry is fine.
vmk_common::Result<void> remove_parent_entry(int dir_fd, std::string_view parent, std::string_view name);

vmk_common::Result<void> remove_stale_socket(std::string_view socket_path);
vmk_common::Result<void> scrub_ipc_parent_dir(std::string_view postfix, std::string_view socket_path);

// The pid recorded in the pid file; nothing when it is missing, not a regular file or not a pid.
std::optional<std::uint64_t> read_pid_file(std::string_view pid_path);
vmk_common::Result<void> write_pid_file(std::string_view pid_path, uid_t euid, pid_t pid);

}  // namespace korvane::ipc
