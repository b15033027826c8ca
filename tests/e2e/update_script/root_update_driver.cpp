// Runs the root installer once against a temporary root, with the real tools where Linux has them
// (mktemp, chmod, bash), the stand-ins for hdiutil, ditto and PlistBuddy, the manifest check with the
// given key and the real detached launch. Arguments are field=value: root, name, dmg, version, uids (the
// GUI uid set), key (Base64 public key), team, identifier. Prints "launched PID SCRIPT" on success,
// otherwise the installer's error on standard error, and exits 1.
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "updater/silent_root_update.hpp"

int main(int argc, char** argv) {
  std::map<std::string, std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "not field=value: %s\n", argv[i]);
      return 2;
    }
    given[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  const std::filesystem::path root = given["root"];
  if (root.empty() || given["dmg"].empty()) {
    std::fprintf(stderr, "root= and dmg= are needed\n");
    return 2;
  }

  using namespace korvane::updater;
  RootUpdateDeps deps;
  deps.paths.tmp = root / "tmp";
  deps.paths.applications = root / "Applications";
  deps.paths.launch_daemons = root / "Library/LaunchDaemons";
  deps.paths.launch_agents = root / "Library/LaunchAgents";
  deps.paths.ipc_base = root / "tmp";
  deps.paths.failure_marker = root / "var/root/.korvaneupdate_failed";
  deps.paths.hdiutil = (root / "shims/hdiutil").native();
  deps.paths.ditto = (root / "shims/ditto").native();
  deps.paths.plist_buddy = (root / "shims/PlistBuddy").native();
  deps.paths.script_search_path = (root / "shims").native() + ":/usr/bin:/bin:/usr/sbin:/sbin";
  deps.paths.bundle_owner = "root:root";

  const std::string name = given["name"];
  deps.app_name = [name] { return name; };
  deps.runner = vmk_common::system_process_runner();
  deps.verifier = std::make_shared<ManifestSignatureVerifier>(
      ManifestTrust{given["key"], given.contains("identifier") ? given["identifier"] : "com.pellam.korvane",
                    given.contains("team") ? given["team"] : "TESTTEAM01"});
  deps.file_attributes = korvane::platform::platform_file_attributes();
  deps.no_active_session = [] { return true; };
  std::vector<std::uint32_t> uids;
  std::istringstream uid_words(given.contains("uids") ? given["uids"] : "0");
  for (std::uint32_t uid = 0; uid_words >> uid;)
    uids.push_back(uid);
  deps.gui_session_uids = [uids] { return uids; };
  deps.clock = vmk_common::platform::system_clock();
  pid_t launched_pid = -1;
  std::string launched_script;
  deps.launch_script = [&](const UpdaterPaths& paths, const std::string& script) {
    auto pid = launch_update_script(paths, script);
    if (pid) {
      launched_pid = *pid;
      launched_script = script;
    }
    return pid;
  };

  const auto result = silent_root_update(deps, given["dmg"], given["version"]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text.c_str());
    return 1;
  }
  std::printf("launched %d %s\n", static_cast<int>(launched_pid), launched_script.c_str());
  return 0;
}
