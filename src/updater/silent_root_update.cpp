/*
 * Takes a downloaded disk image through staging and checking up to the start of a detached shell
 * script, to which the rest of the installation is left. silent_root_update leads: it makes a
 * private directory, lets extract_dmg_app copy the application there, and then checks the
 * signature, the file tree and the version in that order, so that nothing is read from a bundle
 * whose signer is unknown. It then backs up the two installed plists and writes the script beside
 * them. Sessions are asked about again between the slow steps, because a user may connect while
 * they run. Up to the launch, the installed application and its plists are left as they were.
 */
#include "updater/silent_root_update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/acl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "updater/private_dir.hpp"
#include "updater/update_script.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/remove_tree.hpp"
#include "vmk_common/unique_fd.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane::updater {
namespace {

using vmk_common::Error;
using vmk_common::ErrorKind;
using vmk_common::fail;
using vmk_common::Result;
namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "[root-update] ";

// The default argument reads errno where the function is called, so no other call may come between
// the failure and this one. Callers that must clean up first save errno and pass it in.
std::unexpected<Error> os_error(int err = errno) {
  return std::unexpected(Error::from_errno(err));
}

// Adds the log prefix that os_error and plain fail leave out.
std::unexpected<Error> updater_error(ErrorKind kind, std::string_view text) {
  return fail(kind, std::string(kPrefix) + std::string(text));
}

// As the status of an exited command is shown: "exit status: 1", or the signal that ended it.
std::string exit_status_text(const vmk_common::ProcessOutput& output) {
  if (output.exit_code) return "exit status: " + std::to_string(*output.exit_code);
  if (output.signal) return "signal: " + std::to_string(*output.signal);
  return "exit status: unknown";
}

std::string trimmed(std::string_view text) {
  // The decoded text is a temporary that lives to the end of this statement; the result is
  // therefore copied into a string and not returned as a view.
  return std::string(vmk_common::trim_unicode_whitespace(vmk_common::utf8_lossy(text)));
}

// Repeats until the descriptor has taken all bytes, since write may accept fewer than asked: of
// 10000 bytes with 4096 taken, 5904 go into the next round. Empty data succeeds without a write.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // A write that takes nothing and reports no error would keep this loop running forever.
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Removes the update directory; with `warn`, a failure is logged.
void remove_tmp(const std::string& tmp, bool warn) {
  auto removed = vmk_common::remove_tree_nofollow(tmp);
  if (!removed && warn) {
    VMK_WARN(kInstallerLogTarget, "[root-update] Failed to remove temp dir {}: {}", tmp,
             removed.error().text);
  }
}

// Extended attributes travel with the backup where the file system keeps them; the plist's contents
// and mode are what a rollback needs, so an attribute that cannot be copied is skipped.
void copy_xattrs(int from, int to) {
#ifdef __APPLE__
  // A call without a buffer asks for the size of the name list; zero or an error leaves nothing to
  // copy.
  const ssize_t size = ::flistxattr(from, nullptr, 0, 0);
#else
  const ssize_t size = ::flistxattr(from, nullptr, 0);
#endif
  if (size <= 0) return;
  std::string names(static_cast<std::size_t>(size), '\0');
#ifdef __APPLE__
  const ssize_t listed = ::flistxattr(from, names.data(), names.size(), 0);
#else
  const ssize_t listed = ::flistxattr(from, names.data(), names.size());
#endif
  if (listed <= 0) return;
  // The list may have shrunk since its size was asked, so it is cut to what was really read;
  // otherwise the zero bytes at its end would be taken for empty names.
  names.resize(static_cast<std::size_t>(listed));
  for (std::size_t at = 0; at < names.size();) {
    // The names lie one after the other, each ended by a zero byte. In the 7 bytes "a.b\0cd\0" the
    // first starts at 0 and the second at 3 + 1 = 4, and the loop ends at 4 + 2 + 1 = 7.
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
#ifdef __APPLE__
    const ssize_t value_size = ::fgetxattr(from, name.c_str(), nullptr, 0, 0, 0);
#else
    const ssize_t value_size = ::fgetxattr(from, name.c_str(), nullptr, 0);
#endif
    // The attribute may be gone or unreadable by now; the others are still copied.
    if (value_size < 0) continue;
    std::string value(static_cast<std::size_t>(value_size), '\0');
#ifdef __APPLE__
    const ssize_t got = ::fgetxattr(from, name.c_str(), value.data(), value.size(), 0, 0);
    // Best effort, see above.
    if (got >= 0) (void)::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0, 0);
#else
    const ssize_t got = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    // Best effort, see above.
    if (got >= 0) (void)::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0);
#endif
  }
}

std::string join_uids(const std::vector<std::uint32_t>& uids) {
  std::string text;
  for (const auto uid : uids) {
    // The space goes in front of each uid but the first, so 0 and 501 give "0 501" and an empty
    // list gives an empty text.
    if (!text.empty()) text += ' ';
    text += std::to_string(uid);
  }
  return text;
}

// Compares whole path components, so "/a/F.framework2" is not inside "/a/F.framework" although the
// text begins alike. The root counts as inside itself. Both paths must be canonical, because a
// ".." would be compared as a plain name.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// The directory removal works only on an empty directory that is no longer a mount point, so an
// image that stays mounted keeps its directory and its contents.
void detach_dmg(const RootUpdateDeps& deps, const std::string& mount_dir) {
  // Whether hdiutil ran or how it ended does not matter: the directory removal below tells.
  (void)deps.runner->run(deps.paths.hdiutil, {"detach", mount_dir, "-force"});
  ::rmdir(mount_dir.c_str());
}

Result<void> extract_dmg_app(const RootUpdateDeps& deps, const std::string& dmg_path,
                             const std::string& destination) {
  using Kind = PrivateDirFailure::Kind;
  // The image is mounted on a fresh private directory instead of the default place, so the source
  // path of the copy is known in advance and cannot clash with another mounted volume.
  auto mount = create_private_temp_dir(*deps.runner, deps.paths.mktemp, deps.paths.mount_dir_template());
  if (!mount) {
    switch (mount.error().kind) {
      case Kind::CannotRun:
        return fail(ErrorKind::Other, mount.error().text);
      case Kind::NotUtf8:
        return fail(ErrorKind::InvalidData, "Invalid DMG mount directory: " + mount.error().text);
      case Kind::Failed:
      case Kind::Empty:
        return fail(ErrorKind::Other, "Failed to create a private DMG mount directory");
      case Kind::Unexpected:
      case Kind::Unsafe:
        return fail(ErrorKind::PermissionDenied, "Invalid DMG mount directory: " + mount.error().text);
    }
  }
  const std::string mount_dir = *mount;

  // Read-only and without Finder or auto-open side effects: nothing of the image runs or changes here.
  auto attached = deps.runner->run(deps.paths.hdiutil, {"attach", "-nobrowse", "-readonly", "-noautoopen",
                                                        "-mountpoint", mount_dir, dmg_path});
  if (!attached) return std::unexpected(attached.error());
  if (!attached->success()) {
    ::rmdir(mount_dir.c_str());
    return fail(ErrorKind::Other,
                "Failed to attach DMG image at " + dmg_path + ": " + exit_status_text(*attached));
  }

  // Called on the spot, so that each way out of the copy, failed or not, comes back here and the
  // image is detached before the result is returned.
  const auto copied = [&]() -> Result<void> {
    const std::string name = deps.app_name();
    const std::string source = mount_dir + "/" + name + ".app";
    const std::string target = destination + "/" + name + ".app";
    auto ditto = deps.runner->run(deps.paths.ditto, {source, target});
    if (!ditto) return std::unexpected(ditto.error());
    if (!ditto->success()) {
      return fail(ErrorKind::Other, "Failed to copy application from " + source + " to " + target + ": " +
                                        exit_status_text(*ditto));
    }
    struct stat st {};
    // A zero exit status alone is not taken as proof of the copy: the application must also be
    // found at the path the later steps use.
    if (::stat(target.c_str(), &st) != 0) {
      return fail(ErrorKind::NotFound, "Copy operation failed - destination not found at " + target);
    }
    return {};
  }();
  detach_dmg(deps, mount_dir);
  return copied;
}

// Walks the tree from `path` down and stops at the first entry it refuses. `framework_root` is the
// nearest enclosing directory named "*.framework", or none outside a framework, and decides how a
// link is judged.
Result<void> validate_staged_bundle(const fs::path& path, const std::optional<fs::path>& framework_root) {
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and the link branch below would not
  // be reached.
  if (::lstat(path.c_str(), &st) != 0) return os_error();
  if (S_ISREG(st.st_mode)) {
    // A valid signature does not make a set-uid root program acceptable.
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      return updater_error(ErrorKind::PermissionDenied, "set-id file in update bundle: " + path.native());
    }
#ifdef __APPLE__
    // An access control list can grant rights that the mode bits do not show, so a file that
    // carries one is refused whatever its mode.
    if (acl_t acl = ::acl_get_link_np(path.c_str(), ACL_TYPE_EXTENDED); acl != nullptr) {
      ::acl_free(acl);
      return updater_error(ErrorKind::PermissionDenied,
                           "access control list in update bundle: " + path.native());
    }
#endif
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
#ifdef __APPLE__
    if (acl_t acl = ::acl_get_link_np(path.c_str(), ACL_TYPE_EXTENDED); acl != nullptr) {
      ::acl_free(acl);
      return updater_error(ErrorKind::PermissionDenied,
                           "access control list in update bundle: " + path.native());
    }
#endif
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return os_error();
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is therefore cleared before each call, also because storing the name may have changed it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    // Saved at once, because closedir may overwrite it.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return os_error(err);
    // The directory order depends on the file system; sorted, the same bundle is refused with the
    // same entry named each time.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // Starts again from the caller's root for each entry, so a framework's root does not pass on
      // to its siblings. For nested ones the inner wins: below A.framework/B.framework the root is
      // B.framework.
      std::optional<fs::path> root = framework_root;
      if (vmk_common::is_valid_utf8(name) && name.ends_with(".framework")) root = path / name;
      if (auto ok = validate_staged_bundle(path / name, root); !ok) return ok;
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    if (!framework_root) {
      return updater_error(ErrorKind::PermissionDenied, "symlink outside framework: " + path.native());
    }
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return fail(vmk_common::error_kind_from_errno(ec.value()), ec.message());
    // A relative link counts from the directory that holds it: "Versions/A" read from
    // "/t/F.framework/Current" becomes "/t/F.framework/Versions/A".
    if (target.empty() || !target.is_absolute()) {
      target = (path.has_parent_path() ? path.parent_path() : fs::path("/")) / target;
    }
    // Resolves further links on the way too, and fails for a target that does not exist, so a
    // dangling link is refused.
    const fs::path resolved = fs::canonical(target, ec);
    if (ec) return fail(vmk_common::error_kind_from_errno(ec.value()), ec.message());
    // The root is resolved as well, since inside() compares names: on macOS "/tmp" is itself a
    // link to "/private/tmp", and an unresolved root would match nothing.
    const fs::path root = fs::canonical(*framework_root, ec);
    if (ec) return fail(vmk_common::error_kind_from_errno(ec.value()), ec.message());
    if (!inside(resolved, root)) {
      return updater_error(ErrorKind::PermissionDenied, "symlink in update bundle: " + path.native());
    }
    return {};
  }
  // What is left are sockets, pipes and device files.
  return updater_error(ErrorKind::InvalidData, "unsupported file in update bundle: " + path.native());
}

// Copies the plist to a new file with the same contents and mode. A missing plist is an error and
// not an empty backup, as both plists must be there for the update to go on.
Result<void> backup_installed_plist(const fs::path& installed, const fs::path& backup) {
  struct stat st {};
  if (::lstat(installed.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return updater_error(ErrorKind::NotFound, "required installed plist is missing: " + installed.native());
    }
    return os_error();
  }
  const auto not_regular = [&] {
    return updater_error(ErrorKind::InvalidData, "plist is not a regular file: " + installed.native());
  };
  if (!S_ISREG(st.st_mode)) return not_regular();
  // Copied from the descriptor that was checked, so a link swapped in after the lstat is not followed.
  vmk_common::UniqueFd from(::open(installed.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // ELOOP is the answer of O_NOFOLLOW to a link, so it gets the same text as another file that is
  // not regular.
  if (from.get() < 0) return errno == ELOOP ? not_regular() : os_error();
  struct stat opened {};
  if (::fstat(from.get(), &opened) != 0) return os_error();
  // Equal inode and device numbers show that the opened file is the one lstat saw. The open does
  // not block, so a pipe put in its place is turned away here instead of hanging the updater.
  if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
    return not_regular();

  // The name must be free, because O_EXCL below refuses an existing file. If the old entry is a
  // link, the link goes and its target stays.
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return os_error();
  vmk_common::UniqueFd to(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (to.get() < 0) return os_error();
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(from.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) break;
    if (auto written = write_all(to.get(), std::string_view(buffer, static_cast<std::size_t>(n))); !written) {
      return written;
    }
  }
  // Set once the contents are in: until then the copy is open to its owner alone. The umask does
  // not apply to fchmod, so an original of 0644 gives exactly 0644.
  if (::fchmod(to.get(), opened.st_mode & 07777) != 0) return os_error();
  copy_xattrs(from.get(), to.get());
  if (::fsync(to.get()) != 0) return os_error();
  return {};
}

Result<pid_t> launch_update_script(const UpdaterPaths& paths, const std::string& script) {
  // The fixed C locale keeps messages and sorting of the script's tools the same on a machine set
  // to another language.
  return vmk_common::spawn_detached(paths.bash, {script},
                                    {"PATH=" + paths.script_search_path, "HOME=/var/root", "LC_ALL=C"});
}

// Success means that the script was started, not that the new version is installed.
// `expected_version` must equal the version in the bundle, and a session found at one of the four
// checks on the way ends the attempt.
Result<void> silent_root_update(const RootUpdateDeps& deps, const std::string& dmg_path,
                                const std::string& expected_version) {
  const UpdaterPaths& paths = deps.paths;
  // 1. Every path below is built from the name, and the name ends up in a root shell script: refuse here
  // what the script would refuse after staging.
  const std::string name = deps.app_name();
  if (!is_safe_script_name(name)) return updater_error(ErrorKind::InvalidInput, "unsafe application name");

  // 2. A root-owned 0700 directory made by mktemp.
  using Kind = PrivateDirFailure::Kind;
  auto created = create_private_temp_dir(*deps.runner, paths.mktemp, paths.update_dir_template());
  if (!created) {
    switch (created.error().kind) {
      case Kind::CannotRun:
        return fail(ErrorKind::Other, created.error().text);
      case Kind::NotUtf8:
        return updater_error(ErrorKind::InvalidData, "mktemp output error: " + created.error().text);
      case Kind::Failed:
      case Kind::Empty:
        return updater_error(ErrorKind::Other, "Failed to create temp directory");
      case Kind::Unexpected:
      case Kind::Unsafe:
        return updater_error(ErrorKind::PermissionDenied,
                             "Failed to create temp directory: " + created.error().text);
    }
  }
  const std::string tmp = *created;

  // 3, 4.
  VMK_INFO(kInstallerLogTarget, "[root-update] Starting silent root update from {}", dmg_path);
  // Asked before the image is mounted, so that a machine in use is spared the copying.
  if (!deps.no_active_session()) {
    return updater_error(ErrorKind::Other, "Active session detected, deferring update.");
  }

  // 5. Still root's private directory, not a link to somewhere else.
  struct stat tmp_st {};
  if (::lstat(tmp.c_str(), &tmp_st) != 0) {
    const int err = errno;
    return updater_error(vmk_common::error_kind_from_errno(err),
                         std::string("Temp directory does not exist: ") + std::strerror(err));
  }
  // The mask takes in the set-id and sticky bits, so the mode must be exactly 0700: 0755 is
  // refused, and so is 01700. A link fails the directory test because lstat does not follow it.
  if (!S_ISDIR(tmp_st.st_mode) || tmp_st.st_uid != 0 || (tmp_st.st_mode & 07777) != 0700) {
    return updater_error(ErrorKind::PermissionDenied, "Temp directory is not private: " + tmp);
  }

  // 6, 7.
  if (auto extracted = extract_dmg_app(deps, dmg_path, tmp); !extracted) return extracted;
  VMK_INFO(kInstallerLogTarget, "[root-update] DMG extracted to {}", tmp);

  const std::string staged = tmp + "/" + name + ".app";
  const std::string app_path = (paths.applications / (name + ".app")).native();

  // Nothing of the image is read or run before its signer is known.
  if (auto trusted = deps.verifier->verify(staged, app_path); !trusted) {
    remove_tmp(tmp, true);
    return updater_error(ErrorKind::PermissionDenied,
                         "staged bundle signature check failed: " + trusted.error().text);
  }

  // 8.
  if (auto valid = validate_staged_bundle(staged, std::nullopt); !valid) return valid;

  // 9, 10.
  const std::string version_file = staged + "/Contents/Info.plist";
  auto printed =
      deps.runner->run(paths.plist_buddy, {"-c", "Print :CFBundleShortVersionString", version_file});
  // The version failures from here to the mismatch share this way out, so that none of them leaves
  // the staged copy behind.
  const auto version_failure = [&](Error error) {
    remove_tmp(tmp, true);
    return std::unexpected(std::move(error));
  };
  if (!printed) return version_failure(printed.error());
  if (!printed->success()) {
    return version_failure(
        Error{ErrorKind::Other,
              std::string(kPrefix) + "failed to read staged bundle version: " + trimmed(printed->err)});
  }
  // Checked strictly, because this text decides about the update; the error output above is only
  // shown and may be decoded with losses.
  if (!vmk_common::is_valid_utf8(printed->out)) {
    return version_failure(Error{ErrorKind::InvalidData,
                                 std::string(kPrefix) + "staged bundle version is not UTF-8: invalid utf-8 "
                                                        "sequence in PlistBuddy output"});
  }
  const std::string version(vmk_common::trim_unicode_whitespace(printed->out));
  if (version.empty()) {
    return version_failure(
        Error{ErrorKind::InvalidData, std::string(kPrefix) + "staged bundle version is empty"});
  }
  // Compared as text and not by rank: "1.4" does not match "1.4.0", and a newer version than
  // expected is refused like an older one.
  if (version != expected_version) {
    return version_failure(Error{ErrorKind::InvalidData, std::string(kPrefix) +
                                                             "staged bundle version mismatch: expected " +
                                                             expected_version + ", found " + version});
  }

  // 11. A backup or failed bundle left by an earlier attempt needs a person to look at it.
  for (const std::string& recovery : {app_path + ".bak", app_path + ".failed-update"}) {
    struct stat st {};
    // lstat also finds a link whose target is gone, so such a leftover counts as present.
    if (::lstat(recovery.c_str(), &st) == 0) {
      remove_tmp(tmp, false);
      return updater_error(ErrorKind::AlreadyExists,
                           "stale application recovery path requires inspection: " + recovery);
    }
    // ENOENT alone shows that the name is free. After another error the state is unknown and the
    // update stops; the number is saved first because removing the directory may change it.
    if (errno != ENOENT) {
      const int err = errno;
      remove_tmp(tmp, false);
      return os_error(err);
    }
  }

  // 12.
  const std::string daemon_label = "com.pellam." + name + "_service";
  const std::string agent_label = "com.pellam." + name + "_server";
  const std::string daemon_plist = (paths.launch_daemons / (daemon_label + ".plist")).native();
  const std::string agent_plist = (paths.launch_agents / (agent_label + ".plist")).native();
  const std::string daemon_backup = tmp + "/daemon_plist.bak";
  const std::string agent_backup = tmp + "/agent_plist.bak";
  if (auto ok = backup_installed_plist(daemon_plist, daemon_backup); !ok) return ok;
  if (auto ok = backup_installed_plist(agent_plist, agent_backup); !ok) return ok;

  // 13.
  const std::string service_binary = staged + "/Contents/MacOS/service";
  struct stat service_st {};
  // A link under this name is refused as well, since lstat reports the link and not the program
  // behind it.
  if (::lstat(service_binary.c_str(), &service_st) != 0 || !S_ISREG(service_st.st_mode)) {
    return updater_error(ErrorKind::NotFound, "staged service binary is missing: " + service_binary);
  }

  // 14, 15.
  if (!deps.no_active_session()) {
    remove_tmp(tmp, false);
    return updater_error(ErrorKind::Other, "Active session detected after extraction, deferring update.");
  }
  // The pause gives a connection that is just being set up time to show in the second answer.
  deps.clock->sleep_for(std::chrono::seconds(3));
  if (!deps.no_active_session()) {
    return updater_error(ErrorKind::Other, "active session started before update launch");
  }

  // 16, 17.
  const auto uids = deps.gui_session_uids();
  auto values = production_update_script_values(name, join_uids(uids), tmp);
  // These fields replace what the production values hold, so the script works on the same paths
  // that were checked and backed up above.
  values.agent_plist = agent_plist;
  values.daemon_plist = daemon_plist;
  values.app_path = app_path;
  values.path = paths.script_search_path;
  values.marker = paths.failure_marker.native();
  values.socket_base = paths.ipc_base.native();
  values.owner = paths.bundle_owner;
  auto text = update_script_text(values);
  if (!text) return std::unexpected(text.error());

  // 18. Only root may read or run it; synced so the detached script never sees a short file.
  const std::string script = tmp + "/korvane_update.sh";
  {
    vmk_common::UniqueFd fd(
        ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (fd.get() < 0) return os_error();
    if (auto written = write_all(fd.get(), *text); !written) return written;
    if (::fsync(fd.get()) != 0) return os_error();
    // A write error may show only on close, so its result counts too. The descriptor is released
    // first, or the guard would close it a second time.
    if (::close(fd.release()) != 0) return os_error();
  }

  // 19. The owner only: the script stays 0700 whatever the umask took away.
  auto chmod = deps.runner->run(paths.chmod, {"u+x", script});
  if (!chmod) return std::unexpected(chmod.error());
  if (!chmod->success()) {
    return updater_error(ErrorKind::Other,
                         "failed to make update script executable: " + exit_status_text(*chmod));
  }

  // 20, 21.
  if (deps.gui_session_uids() != uids) {
    return updater_error(ErrorKind::Other, "GUI session set changed before update launch");
  }
  // The last question comes directly before the launch, to keep the time in which a new session
  // goes unnoticed short.
  if (!deps.no_active_session()) {
    return updater_error(ErrorKind::Other, "active session started before update launch");
  }

  // 22, 23.
  auto launched = deps.launch_script(paths, script);
  if (!launched) return std::unexpected(launched.error());
  VMK_INFO(kInstallerLogTarget, "[root-update] Update script launched.");
  return {};
}

}  // namespace korvane::updater
