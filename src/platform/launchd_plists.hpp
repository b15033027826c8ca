// The launchd side of the service: the compiled-in templates and scripts, and the daemon and agent
// property lists written from them.
// Log target: "libkorvane::platform::macos".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/main_bundle.hpp"
#include "vmk_common/config/paths.hpp"
#include "vmk_common/error.hpp"

namespace korvane::platform::macos {

inline constexpr std::string_view kLogTarget = "libkorvane::platform::macos";

// The contents of the compiled-in resource `name` ("agent.plist", "daemon.plist", "install.scpt",
// "uninstall.scpt", "update.scpt", and the updater's "update_script.sh"), or none. The name is compared as a
// relative path, component by component and case-sensitively: "agent.plist/" and "agent.plist//" match,
// "./agent.plist" does not.
std::optional<std::string_view> get_embedded_resource(std::string_view name);

using ResourceLookup = std::function<std::optional<std::string_view>(std::string_view)>;

// Where launchd reads the property lists from.
struct LaunchdDirs {
  std::filesystem::path daemons = "/Library/LaunchDaemons";
  std::filesystem::path agents = "/Library/LaunchAgents";
};

// Fills the templates with the running product's names and writes the two property lists.
class LaunchdPlists {
 public:
  // `names` must outlive this object. Tests pass their own directories and resource lookup.
  LaunchdPlists(const vmk_common::config::AppNames& names, std::shared_ptr<MainBundle> bundle,
                LaunchdDirs dirs = {}, ResourceLookup resources = get_embedded_resource);

  // Replaces, in this order, every "com.pellam.korvane" by the bundle identifier (skipped when there is
  // none), every "korvane" by the lower-cased application name and every "Korvane" by the name itself.
  // Plain text replacement, for any template.
  std::string fill_app_names(std::string_view template_text) const;

  // "com.pellam." + name + "_service.plist" in the daemon directory, "..._server.plist" in the agent one.
  std::filesystem::path daemon_plist_path() const;
  std::filesystem::path agent_plist_path() const;

  // Fills both templates, then writes the daemon file and the agent file, each atomically. Nothing is
  // written when a template is missing or not UTF-8, or when the application name cannot be used in a
  // file name or a property list. A failed agent write leaves the daemon file in place.
  vmk_common::Result<void> write_plists() const;

 private:
  // `xml`: inserted values are escaped for XML element text.
  std::string fill(std::string_view template_text, std::string_view name, bool xml) const;
  std::string fill_daemon(std::string_view template_text, std::string_view name) const;
  std::filesystem::path daemon_plist_path(std::string_view name) const;
  std::filesystem::path agent_plist_path(std::string_view name) const;

  const vmk_common::config::AppNames& names_;
  std::shared_ptr<MainBundle> bundle_;
  LaunchdDirs dirs_;
  ResourceLookup resources_;
};

}  // namespace korvane::platform::macos
