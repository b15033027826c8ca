// Every absolute path the root updater trusts, in one place. The defaults are the production paths;
// tests point them into a temporary root. Never taken from the environment.
#pragma once

#include <filesystem>
#include <string>

namespace korvane::updater {

struct UpdaterPaths {
  // Touched by the update script when an installation is rolled back.
  std::filesystem::path failure_marker = "/var/root/.korvaneupdate_failed";
  std::filesystem::path update_lock = "/var/run/korvane-update.lock";
  // Home of the download, staging and mount directories; swept for stale ones.
  std::filesystem::path tmp = "/tmp";
  std::filesystem::path applications = "/Applications";

  std::string mktemp = "/usr/bin/mktemp";
  std::string who = "/usr/bin/who";
  std::string id = "/usr/bin/id";
  std::string launchctl = "/bin/launchctl";
  std::string ls = "/bin/ls";
  std::string console = "/dev/console";

  // The installer's tools and the launchd definitions it backs up.
  std::string hdiutil = "/usr/bin/hdiutil";
  std::string ditto = "/usr/bin/ditto";
  std::string plist_buddy = "/usr/libexec/PlistBuddy";
  std::string chmod = "/bin/chmod";
  std::string bash = "/bin/bash";
  std::filesystem::path launch_daemons = "/Library/LaunchDaemons";
  std::filesystem::path launch_agents = "/Library/LaunchAgents";
  // Holds the IPC socket directories the update script checks.
  std::filesystem::path ipc_base = "/tmp";
  // The only search path the update script gets: launchd's default.
  std::string script_search_path = "/usr/bin:/bin:/usr/sbin:/sbin";
  // Owner the update script gives the installed bundle and plists.
  std::string bundle_owner = "root:wheel";

  std::string download_dir_template() const { return (tmp / ".korvanedownload-XXXXXX").native(); }
  std::string update_dir_template() const { return (tmp / ".korvaneupdate-root-XXXXXX").native(); }
  std::string mount_dir_template() const { return (tmp / ".korvanemount-XXXXXX").native(); }
  // The user-side main program of `name`.
  std::filesystem::path app_executable(const std::string& name) const {
    return applications / (name + ".app") / "Contents" / "MacOS" / name;
  }
};

// Name prefixes of the directories the stale sweep may remove.
inline constexpr const char* kUpdateDirPrefix = ".korvaneupdate-root-";
inline constexpr const char* kDownloadDirPrefix = ".korvanedownload-";

}  // namespace korvane::updater
