// The root installer: takes a downloaded release image, copies the application out of it into a private
// directory, checks who signed it and what it holds, backs up the launchd definitions and starts the
// update script detached. Success means the script was started, not that the update was installed.
// Log target "libkorvane::platform::macos".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_attributes.hpp"
#include "updater/bundle_trust.hpp"
#include "updater/paths.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/platform/platform.hpp"
#include "vmk_common/process_runner.hpp"

namespace korvane::updater {

inline constexpr std::string_view kInstallerLogTarget = "libkorvane::platform::macos";

// Starts the update script; production: `launch_update_script`.
using ScriptLauncher =
    std::function<vmk_common::Result<pid_t>(const UpdaterPaths& paths, const std::string& script)>;

struct RootUpdateDeps {
  UpdaterPaths paths;
  // The application name, copied under its lock.
  std::function<std::string()> app_name;
  std::shared_ptr<vmk_common::ProcessRunner> runner;
  std::shared_ptr<BundleTrustVerifier> verifier;
  // Extended attributes of the plist backups, access-control lists of the staged bundle.
  std::shared_ptr<platform::FileAttributes> file_attributes;
  std::function<bool()> no_active_session;
  std::function<std::vector<std::uint32_t>()> gui_session_uids;
  std::shared_ptr<vmk_common::platform::Clock> clock;
  ScriptLauncher launch_script;
};

// Copies name + ".app" out of the image into `destination`, through a private mount directory that is
// detached and removed again before returning. Error texts have no prefix.
vmk_common::Result<void> extract_dmg_app(const RootUpdateDeps& deps, const std::string& dmg_path,
                                         const std::string& destination);
// Detaches the image mounted at `mount_dir` and removes the directory; reports nothing.
void detach_dmg(const RootUpdateDeps& deps, const std::string& mount_dir);

// Walks the staged tree without following links: regular files without set-id bits, directories, and
// links only inside a ".framework" directory that resolve inside it; no file or directory with an
// access-control list.
vmk_common::Result<void> validate_staged_bundle(platform::FileAttributes& attributes,
                                                const std::filesystem::path& path,
                                                const std::optional<std::filesystem::path>& framework_root);

// Copies the installed plist (a regular file, opened without following a link) to `backup`, with its
// permission bits and extended attributes; an existing backup is replaced.
vmk_common::Result<void> backup_installed_plist(platform::FileAttributes& attributes,
                                                const std::filesystem::path& installed,
                                                const std::filesystem::path& backup);

// `paths.bash` with the script as its only argument, detached: its own process group, standard streams
// on the null device, no other descriptors, default signals, empty mask, working directory "/", and an
// environment of exactly PATH (the script search path), HOME=/var/root and LC_ALL=C. An inherited
// BASH_ENV or exported function would otherwise run as root inside the script.
vmk_common::Result<pid_t> launch_update_script(const UpdaterPaths& paths, const std::string& script);

// Installs the image at `dmg_path`, which must hold exactly `expected_version`. Blocking; at least three
// seconds on the success path.
vmk_common::Result<void> silent_root_update(const RootUpdateDeps& deps, const std::string& dmg_path,
                                            const std::string& expected_version);

}  // namespace korvane::updater
