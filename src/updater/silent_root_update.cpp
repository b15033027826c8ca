#include "updater/silent_root_update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::unexpected<Error> os_error(int err = errno) {
  return std::unexpected(Error::from_errno(err));
}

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
  return std::string(vmk_common::trim_unicode_whitespace(vmk_common::utf8_lossy(text)));
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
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

std::string join_uids(const std::vector<std::uint32_t>& uids) {
  std::string text;
  for (const auto uid : uids) {
    if (!text.empty()) text += ' ';
    text += std::to_string(uid);
  }
  return text;
}

std::unexpected<Error> access_control_list_refused(const fs::path& path) {
  return updater_error(ErrorKind::PermissionDenied, "access control list in update bundle: " + path.native());
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

void detach_dmg(const RootUpdateDeps& deps, const std::string& mount_dir) {
  // Whether hdiutil ran or how it ended does not matter: the directory removal below tells.
  (void)deps.runner->run(deps.paths.hdiutil, {"detach", mount_dir, "-force"});
  ::rmdir(mount_dir.c_str());
}

Result<void> extract_dmg_app(const RootUpdateDeps& deps, const std::string& dmg_path,
                             const std::string& destination) {
  using Kind = PrivateDirFailure::Kind;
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
    if (::stat(target.c_str(), &st) != 0) {
      return fail(ErrorKind::NotFound, "Copy operation failed - destination not found at " + target);
    }
    return {};
  }();
  detach_dmg(deps, mount_dir);
  return copied;
}

Result<void> validate_staged_bundle(platform::FileAttributes& attributes, const fs::path& path,
                                    const std::optional<fs::path>& framework_root) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_error();
  if (S_ISREG(st.st_mode)) {
    // A valid signature does not make a set-uid root program acceptable.
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      return updater_error(ErrorKind::PermissionDenied, "set-id file in update bundle: " + path.native());
    }
    if (attributes.has_access_control_list(path)) return access_control_list_refused(path);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    if (attributes.has_access_control_list(path)) return access_control_list_refused(path);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return os_error();
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return os_error(err);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::optional<fs::path> root = framework_root;
      if (vmk_common::is_valid_utf8(name) && name.ends_with(".framework")) root = path / name;
      if (auto ok = validate_staged_bundle(attributes, path / name, root); !ok) return ok;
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
    if (target.empty() || !target.is_absolute()) {
      target = (path.has_parent_path() ? path.parent_path() : fs::path("/")) / target;
    }
    const fs::path resolved = fs::canonical(target, ec);
    if (ec) return fail(vmk_common::error_kind_from_errno(ec.value()), ec.message());
    const fs::path root = fs::canonical(*framework_root, ec);
    if (ec) return fail(vmk_common::error_kind_from_errno(ec.value()), ec.message());
    if (!inside(resolved, root)) {
      return updater_error(ErrorKind::PermissionDenied, "symlink in update bundle: " + path.native());
    }
    return {};
  }
  return updater_error(ErrorKind::InvalidData, "unsupported file in update bundle: " + path.native());
}

Result<void> backup_installed_plist(platform::FileAttributes& attributes, const fs::path& installed,
                                    const fs::path& backup) {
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
  if (from.get() < 0) return errno == ELOOP ? not_regular() : os_error();
  struct stat opened {};
  if (::fstat(from.get(), &opened) != 0) return os_error();
  if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
    return not_regular();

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
  if (::fchmod(to.get(), opened.st_mode & 07777) != 0) return os_error();
  // Travel with the backup where the file system keeps them; a rollback needs the contents and mode.
  attributes.copy_extended_attributes(from.get(), to.get());
  if (::fsync(to.get()) != 0) return os_error();
  return {};
}

Result<pid_t> launch_update_script(const UpdaterPaths& paths, const std::string& script) {
  return vmk_common::spawn_detached(paths.bash, {script},
                                    {"PATH=" + paths.script_search_path, "HOME=/var/root", "LC_ALL=C"});
}

namespace {

// One install attempt: what its steps share, filled in as they learn it. Each step either succeeds or
// returns the error the attempt ends with; the ones that remove the update directory first say so.
struct RootUpdate {
  RootUpdate(const RootUpdateDeps& d, const std::string& dmg, const std::string& expected)
      : deps(d), paths(d.paths), dmg_path(dmg), expected_version(expected) {}

  const RootUpdateDeps& deps;
  const UpdaterPaths& paths;
  const std::string& dmg_path;
  const std::string& expected_version;
  std::string name;                 // copied once: every path below is built from it
  std::string tmp;                  // root's private update directory
  std::vector<std::uint32_t> uids;  // the GUI sessions the script was written for
  std::string script_text;

  std::string staged_bundle() const { return tmp + "/" + name + ".app"; }
  std::string installed_bundle() const { return (paths.applications / (name + ".app")).native(); }
  std::string daemon_label() const { return "com.pellam." + name + "_service"; }
  std::string agent_label() const { return "com.pellam." + name + "_server"; }
  std::string daemon_plist() const { return (paths.launch_daemons / (daemon_label() + ".plist")).native(); }
  std::string agent_plist() const { return (paths.launch_agents / (agent_label() + ".plist")).native(); }
  std::string script_path() const { return tmp + "/korvane_update.sh"; }

  // Every path is built from the name, and the name ends up in a root shell script: refuse here what
  // the script would refuse after staging.
  Result<void> refuse_unsafe_application_name() {
    name = deps.app_name();
    if (!is_safe_script_name(name)) return updater_error(ErrorKind::InvalidInput, "unsafe application name");
    return {};
  }

  // A root-owned 0700 directory made by mktemp.
  Result<void> create_update_dir() {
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
    tmp = *created;
    return {};
  }

  Result<void> log_start() {
    VMK_INFO(kInstallerLogTarget, "[root-update] Starting silent root update from {}", dmg_path);
    return {};
  }

  Result<void> defer_while_session_active() {
    if (!deps.no_active_session()) {
      return updater_error(ErrorKind::Other, "Active session detected, deferring update.");
    }
    return {};
  }

  // Still root's private directory, not a link to somewhere else.
  Result<void> check_update_dir_is_private() {
    struct stat tmp_st {};
    if (::lstat(tmp.c_str(), &tmp_st) != 0) {
      const int err = errno;
      return updater_error(vmk_common::error_kind_from_errno(err),
                           std::string("Temp directory does not exist: ") + std::strerror(err));
    }
    if (!S_ISDIR(tmp_st.st_mode) || tmp_st.st_uid != 0 || (tmp_st.st_mode & 07777) != 0700) {
      return updater_error(ErrorKind::PermissionDenied, "Temp directory is not private: " + tmp);
    }
    return {};
  }

  // The application copied out of the image into the update directory.
  Result<void> stage_bundle() {
    if (auto extracted = extract_dmg_app(deps, dmg_path, tmp); !extracted) return extracted;
    VMK_INFO(kInstallerLogTarget, "[root-update] DMG extracted to {}", tmp);
    return {};
  }

  // Nothing of the image is read or run before its signer is known.
  Result<void> verify_staged_signature() {
    if (auto trusted = deps.verifier->verify(staged_bundle(), installed_bundle()); !trusted) {
      remove_tmp(tmp, true);
      return updater_error(ErrorKind::PermissionDenied,
                           "staged bundle signature check failed: " + trusted.error().text);
    }
    return {};
  }

  Result<void> validate_staged_tree() {
    return validate_staged_bundle(*deps.file_attributes, staged_bundle(), std::nullopt);
  }

  // The version read from the staged bundle must be the one the release named; the update directory
  // goes on every failure.
  Result<void> check_staged_version() {
    const std::string version_file = staged_bundle() + "/Contents/Info.plist";
    auto printed =
        deps.runner->run(paths.plist_buddy, {"-c", "Print :CFBundleShortVersionString", version_file});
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
    if (version != expected_version) {
      return version_failure(Error{ErrorKind::InvalidData, std::string(kPrefix) +
                                                               "staged bundle version mismatch: expected " +
                                                               expected_version + ", found " + version});
    }
    return {};
  }

  // A backup or failed bundle left by an earlier attempt needs a person to look at it.
  Result<void> refuse_stale_recovery_paths() {
    const std::string app_path = installed_bundle();
    for (const std::string& recovery : {app_path + ".bak", app_path + ".failed-update"}) {
      struct stat st {};
      if (::lstat(recovery.c_str(), &st) == 0) {
        remove_tmp(tmp, false);
        return updater_error(ErrorKind::AlreadyExists,
                             "stale application recovery path requires inspection: " + recovery);
      }
      if (errno != ENOENT) {
        const int err = errno;
        remove_tmp(tmp, false);
        return os_error(err);
      }
    }
    return {};
  }

  Result<void> back_up_installed_plists() {
    auto& attributes = *deps.file_attributes;
    if (auto ok = backup_installed_plist(attributes, daemon_plist(), tmp + "/daemon_plist.bak"); !ok)
      return ok;
    return backup_installed_plist(attributes, agent_plist(), tmp + "/agent_plist.bak");
  }

  Result<void> check_staged_service_binary() {
    const std::string service_binary = staged_bundle() + "/Contents/MacOS/service";
    struct stat service_st {};
    if (::lstat(service_binary.c_str(), &service_st) != 0 || !S_ISREG(service_st.st_mode)) {
      return updater_error(ErrorKind::NotFound, "staged service binary is missing: " + service_binary);
    }
    return {};
  }

  Result<void> defer_while_session_active_after_extraction() {
    if (!deps.no_active_session()) {
      remove_tmp(tmp, false);
      return updater_error(ErrorKind::Other, "Active session detected after extraction, deferring update.");
    }
    return {};
  }

  // A session that starts during the pause still stops the update.
  Result<void> pause_before_launch() {
    deps.clock->sleep_for(std::chrono::seconds(3));
    return refuse_session_before_launch();
  }

  Result<void> build_update_script() {
    uids = deps.gui_session_uids();
    auto values = production_update_script_values(name, join_uids(uids), tmp);
    values.agent_plist = agent_plist();
    values.daemon_plist = daemon_plist();
    values.app_path = installed_bundle();
    values.path = paths.script_search_path;
    values.marker = paths.failure_marker.native();
    values.socket_base = paths.ipc_base.native();
    values.owner = paths.bundle_owner;
    auto text = update_script_text(values);
    if (!text) return std::unexpected(text.error());
    script_text = std::move(*text);
    return {};
  }

  // Only root may read or run it; synced so the detached script never sees a short file.
  Result<void> write_update_script() {
    const std::string script = script_path();
    vmk_common::UniqueFd fd(
        ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (fd.get() < 0) return os_error();
    if (auto written = write_all(fd.get(), script_text); !written) return written;
    if (::fsync(fd.get()) != 0) return os_error();
    if (fd.reset() != 0) return os_error();
    return {};
  }

  // The owner only: the script stays 0700 whatever the umask took away.
  Result<void> make_script_executable() {
    auto chmod = deps.runner->run(paths.chmod, {"u+x", script_path()});
    if (!chmod) return std::unexpected(chmod.error());
    if (!chmod->success()) {
      return updater_error(ErrorKind::Other,
                           "failed to make update script executable: " + exit_status_text(*chmod));
    }
    return {};
  }

  // The script stops the GUI processes of exactly the sessions it was written for.
  Result<void> refuse_changed_gui_sessions() {
    if (deps.gui_session_uids() != uids) {
      return updater_error(ErrorKind::Other, "GUI session set changed before update launch");
    }
    return {};
  }

  Result<void> refuse_session_before_launch() {
    if (!deps.no_active_session()) {
      return updater_error(ErrorKind::Other, "active session started before update launch");
    }
    return {};
  }

  // From here the script owns the update directory.
  Result<void> launch_script() {
    auto launched = deps.launch_script(paths, script_path());
    if (!launched) return std::unexpected(launched.error());
    VMK_INFO(kInstallerLogTarget, "[root-update] Update script launched.");
    return {};
  }
};

}  // namespace

Result<void> silent_root_update(const RootUpdateDeps& deps, const std::string& dmg_path,
                                const std::string& expected_version) {
  RootUpdate update(deps, dmg_path, expected_version);
  // In this order; the first step that fails ends the attempt with its error.
  for (const auto step : {
           &RootUpdate::refuse_unsafe_application_name,
           &RootUpdate::create_update_dir,
           &RootUpdate::log_start,
           &RootUpdate::defer_while_session_active,
           &RootUpdate::check_update_dir_is_private,
           &RootUpdate::stage_bundle,
           &RootUpdate::verify_staged_signature,
           &RootUpdate::validate_staged_tree,
           &RootUpdate::check_staged_version,
           &RootUpdate::refuse_stale_recovery_paths,
           &RootUpdate::back_up_installed_plists,
           &RootUpdate::check_staged_service_binary,
           &RootUpdate::defer_while_session_active_after_extraction,
           &RootUpdate::pause_before_launch,
           &RootUpdate::build_update_script,
           &RootUpdate::write_update_script,
           &RootUpdate::make_script_executable,
           &RootUpdate::refuse_changed_gui_sessions,
           &RootUpdate::refuse_session_before_launch,
           &RootUpdate::launch_script,
       }) {
    if (auto done = (update.*step)(); !done) return done;
  }
  return {};
}

}  // namespace korvane::updater
