/*
 * Prepares the directory an IPC socket lives in, clears leftover entries from it, and reads and
 * writes the pid file. The functions share one pattern: open the object without following a link
 * at its last component, then check and change it through that descriptor, so a path swapped
 * meanwhile cannot redirect the later steps. Directory and socket modes follow from whether the
 * channel's postfix is protected. No state is kept between calls. Errors carry a kind derived from
 * errno and a text naming the path.
 */
#include "ipc/ipc_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "vmk_common/config/paths.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/remove_tree.hpp"
#include "vmk_common/unique_fd.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane::ipc {
namespace {

using vmk_common::Error;
using vmk_common::ErrorKind;
using vmk_common::fail;

constexpr std::string_view kFsTarget = "libkorvane::ipc::ipc_fs";

std::string os_text(int err) {
  return std::strerror(err);
}

// Used for the log line only. For ENOENT it starts with "Os { code: 2" and ends with the system's
// message in quotes.
std::string os_debug(int err) {
  return "Os { code: " + std::to_string(err) +
         ", kind: " + std::string(vmk_common::error_kind_name(vmk_common::error_kind_from_errno(err))) +
         ", message: \"" + os_text(err) + "\" }";
}

std::unexpected<Error> os_fail(int err, std::string text) {
  return std::unexpected(Error{vmk_common::error_kind_from_errno(err), std::move(text)});
}

// A path with an embedded NUL would be cut short by c_str(), and the system call would act on
// another file. For the three bytes 'a', NUL, 'b' the reported position is 1.
std::optional<Error> nul_error(std::string_view text) {
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return Error{ErrorKind::InvalidInput, "nul byte found in provided data at position: " + std::to_string(at)};
}

// O_NOFOLLOW covers the last component only: a link there makes the open fail, while links earlier
// in the path are still followed.
int open_dir_nofollow(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The socket path's parent directory, or the error of a path without one.
vmk_common::Result<std::string> parent_of(std::string_view socket_path) {
  const std::filesystem::path path{std::string(socket_path)};
  // "/" and a bare "ipc" are refused, the latter because its parent is empty. "/run/x/ipc" gives
  // "/run/x".
  if (!path.has_relative_path() || path.parent_path().empty() || path.parent_path() == path) {
    return fail(ErrorKind::InvalidInput, "invalid ipc path: " + std::string(socket_path));
  }
  std::string parent = path.parent_path().native();
  if (auto nul = nul_error(parent)) return std::unexpected(*nul);
  return parent;
}

}  // namespace

// On a protected channel other users get search permission only: they can reach a socket whose
// name they know but cannot list the directory.
mode_t ipc_dir_mode(std::string_view postfix) {
  return vmk_common::config::is_protected_ipc_postfix(postfix) ? 0711 : 0700;
}

// Connecting to a Unix socket on Linux needs write permission on it, so 0666 lets every user
// connect to a protected channel. Who is admitted then has to be settled by checks on the peer.
mode_t ipc_socket_mode(std::string_view postfix) {
  return vmk_common::config::is_protected_ipc_postfix(postfix) ? 0666 : 0600;
}

std::string get_pid_file_path(std::string_view socket_path) {
  return std::string(socket_path) + ".pid";
}

vmk_common::Result<bool> prepare_ipc_parent_dir(std::string_view postfix, std::string_view socket_path,
                                                uid_t euid) {
  auto parent_or = parent_of(socket_path);
  if (!parent_or) return std::unexpected(parent_or.error());
  const std::string& parent = *parent_or;
  const std::string where = "postfix=" + std::string(postfix) + ", parent=" + parent;
  const mode_t mode = ipc_dir_mode(postfix);

  int raw = open_dir_nofollow(parent);
  if (raw < 0 && errno == ENOENT) {
    // EEXIST means something else created the entry after the first open. It is not trusted for
    // that: the open and the checks below apply to it as to any existing directory.
    if (::mkdir(parent.c_str(), mode) != 0 && errno != EEXIST) {
      return os_fail(errno, "failed to mkdir ipc parent dir: " + where + ", err=" + os_text(errno));
    }
    raw = open_dir_nofollow(parent);
  }
  if (raw < 0)
    return os_fail(errno, "failed to open ipc parent dir (no-follow): " + where + ", err=" + os_text(errno));
  const vmk_common::UniqueFd dir(raw);

  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    return os_fail(errno, "failed to stat ipc parent dir: " + where + ", err=" + os_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::PermissionDenied, "ipc parent is not directory: " + where);

  bool changed = false;
  uid_t owner = st.st_uid;
  // Only root takes over a directory, and only for a protected channel. In any other case a
  // foreign owner is refused below.
  if (euid == 0 && owner != 0 && vmk_common::config::is_protected_ipc_postfix(postfix)) {
    // A group of -1 leaves the group as it is.
    const int rc = ::fchown(dir.get(), 0, static_cast<gid_t>(-1));
    // A failed chown is only logged here. `owner` keeps the old uid, so the owner check below
    // returns the error.
    if (rc != 0) {
      const int err = errno;
      VMK_WARN(kFsTarget,
               "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}",
               parent, postfix, euid, rc, os_debug(err));
    } else if (::fstat(dir.get(), &st) == 0) {
      owner = st.st_uid;
      changed = true;
    }
  }
  if (owner != euid) {
    return fail(ErrorKind::PermissionDenied, "unsafe ipc parent owner, postfix=" + std::string(postfix) +
                                                 ", expected uid " + std::to_string(euid) + ", got " +
                                                 std::to_string(owner) + ": " + parent);
  }
  // The mask includes the setuid, setgid and sticky bits, so 01711 is corrected to 0711 as well. A
  // directory just made can also need this, since mkdir() applies the umask: 0711 under umask 077
  // comes out as 0700, and the result is then true.
  if ((st.st_mode & 07777) != mode) {
    if (::fchmod(dir.get(), mode) != 0) {
      return os_fail(errno, "failed to chmod ipc parent dir: " + where + ", err=" + os_text(errno));
    }
    changed = true;
  }
  return changed;
}

vmk_common::Result<void> remove_parent_entry(int dir_fd, std::string_view parent, std::string_view name) {
  const std::string where = "parent=" + std::string(parent) + ", entry=" + std::string(name);
  // The name must be a single entry of `dir_fd`; with a slash it could reach into another
  // directory.
  if (name.find('/') != std::string_view::npos) {
    return fail(ErrorKind::InvalidInput, "invalid ipc parent entry name (contains '/'): " + where);
  }
  if (auto nul = nul_error(name)) {
    return fail(ErrorKind::InvalidInput, "invalid ipc parent entry name: " + where + ", err=" + nul->text);
  }
  auto removed = vmk_common::remove_entry_at(dir_fd, std::string(name), false);
  if (removed) return {};
  const int err = removed.error().err;
  // The failed step only selects the wording; the error kind comes from errno either way.
  if (removed.error().step == vmk_common::RemoveEntryFailure::Step::Stat) {
    return os_fail(
        err, "failed to stat preexisting ipc parent dir entry by fd: " + where + ", err=" + os_text(err));
  }
  return os_fail(
      err, "failed to remove preexisting ipc parent dir entry by fd: " + where + ", err=" + os_text(err));
}

vmk_common::Result<void> remove_stale_socket(std::string_view socket_path) {
  const std::filesystem::path path{std::string(socket_path)};
  const std::string name = path.filename();
  // A path ending in a slash has an empty file name. "." and ".." would name the directory itself
  // or its parent instead of an entry in it.
  if (name.empty() || name == "." || name == ".." || !vmk_common::is_valid_utf8(name)) {
    return fail(ErrorKind::InvalidInput, "invalid ipc path: " + std::string(socket_path));
  }
  auto parent = parent_of(socket_path);
  if (!parent) return std::unexpected(parent.error());
  const int raw = open_dir_nofollow(*parent);
  if (raw < 0) {
    // Without the directory there can be no stale socket, so this counts as success.
    if (errno == ENOENT) return {};
    return os_fail(errno, "failed to open ipc parent dir for stale socket cleanup (no-follow): path=" +
                              std::string(socket_path) + ", parent=" + *parent + ", err=" + os_text(errno));
  }
  const vmk_common::UniqueFd dir(raw);
  return remove_parent_entry(dir.get(), *parent, name);
}

// `socket_path` supplies only the directory; the names come from `postfix`. For "_service" they
// are "ipc_service" and "ipc_service.pid", which must stay in step with get_pid_file_path(). Here
// a missing directory is an error, and if the socket cannot be removed the pid file is left alone.
vmk_common::Result<void> scrub_ipc_parent_dir(std::string_view postfix, std::string_view socket_path) {
  auto parent = parent_of(socket_path);
  if (!parent) return std::unexpected(parent.error());
  const int raw = open_dir_nofollow(*parent);
  if (raw < 0) {
    return os_fail(errno, "failed to open ipc parent dir for scrub (no-follow): postfix=" +
                              std::string(postfix) + ", parent=" + *parent + ", err=" + os_text(errno));
  }
  const vmk_common::UniqueFd dir(raw);
  const std::string socket = "ipc" + std::string(postfix);
  if (auto done = remove_parent_entry(dir.get(), *parent, socket); !done) return done;
  return remove_parent_entry(dir.get(), *parent, socket + ".pid");
}

std::optional<std::uint64_t> read_pid_file(std::string_view pid_path) {
  if (nul_error(pid_path)) return std::nullopt;
  const std::string path(pid_path);
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the S_ISREG check
  // then turns it down.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  const vmk_common::UniqueFd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The largest 64-bit value has 20 digits, so 64 bytes leave room for surrounding whitespace.
  char buf[64];
  const ssize_t n = ::read(file.get(), buf, sizeof buf);
  if (n < 1) return std::nullopt;
  const std::string lossy = vmk_common::utf8_lossy(std::string_view(buf, static_cast<std::size_t>(n)));
  std::string_view digits = vmk_common::trim_unicode_whitespace(lossy);
  // from_chars() does not accept a leading plus, so one is dropped: "+123" with a newline after it
  // reads as 123.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t pid = 0;
  const auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole text must be one number. "12x" stops early at `ptr`, "-5" and values beyond 64 bits
  // set `err`, and 0 is not a pid.
  if (digits.empty() || err != std::errc() || ptr != digits.data() + digits.size() || pid == 0)
    return std::nullopt;
  return pid;
}

vmk_common::Result<void> write_pid_file(std::string_view pid_path, uid_t euid, pid_t pid) {
  const std::string path(pid_path);
  if (auto nul = nul_error(path)) {
    return fail(ErrorKind::InvalidInput, "invalid pid file path '" + path + "': " + nul->text);
  }
  // O_TRUNC is left out on purpose: the file is emptied only after it has proved to be a regular
  // file owned by `euid`, so a refused file keeps its content.
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (raw < 0)
    return os_fail(errno, "failed to open pid file with no-follow '" + path + "': " + os_text(errno));
  const vmk_common::UniqueFd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return os_fail(errno, "failed to stat pid file '" + path + "': " + os_text(errno));
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::PermissionDenied, "pid file path is not a regular file: '" + path + "'");
  if (st.st_uid != euid) {
    return fail(ErrorKind::PermissionDenied, "pid file owner mismatch: expected uid " + std::to_string(euid) +
                                                 ", got " + std::to_string(st.st_uid) + " for '" + path +
                                                 "'");
  }
  // The mode given to open() counts only when the file is created, so an existing one is set here.
  if (::fchmod(file.get(), 0600) != 0)
    return os_fail(errno, "failed to chmod pid file '" + path + "': " + os_text(errno));
  if (::ftruncate(file.get(), 0) != 0) {
    return os_fail(errno, "failed to truncate pid file '" + path + "': " + os_text(errno));
  }
  const std::string text = std::to_string(pid);
  // write() may take only part of the text. If 2 bytes of "12345" are written, the next round
  // starts at "345". A return of 0 is an error, as the loop would otherwise never end.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0) return os_fail(errno, "failed to write pid file '" + path + "': " + os_text(errno));
    if (n == 0)
      return fail(ErrorKind::WriteZero, "failed to write pid file '" + path + "': write returned 0 bytes");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace korvane::ipc
