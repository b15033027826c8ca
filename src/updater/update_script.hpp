// The shell script that swaps the installed application bundle for a staged one and rolls back on
// failure. Rendered from the compiled-in template "update_script.sh".
#pragma once

#include <string>
#include <string_view>

#include "vmk_common/error.hpp"

namespace korvane::updater {

// Every value the script is written with. The update installer fills the first eleven from its
// paths; the last four are fixed in production and changed only by tests.
struct UpdateScriptValues {
  std::string agent_plist;          // "/Library/LaunchAgents/com.pellam." name "_server.plist"
  std::string uid_list;             // GUI session uids, ascending, separated by single spaces
  std::string agent_label;          // "com.pellam." name "_server"
  std::string name;                 // application name
  std::string daemon_label;         // "com.pellam." name "_service"
  std::string daemon_plist;         // "/Library/LaunchDaemons/com.pellam." name "_service.plist"
  std::string tmp;                  // the update temp directory
  std::string app_path;             // "/Applications/" name ".app"
  std::string daemon_plist_backup;  // tmp "/daemon_plist.bak"
  std::string agent_plist_backup;   // tmp "/agent_plist.bak"
  std::string staged_app;           // tmp "/" name ".app"
  std::string path;                 // the search path the script exports
  std::string marker;               // failure marker touched by a rollback
  std::string socket_base;          // directory holding the IPC socket directories
  std::string owner;                // chown owner (user or user:group) of the installed bundle and plists
};

// Letters, digits, ".", "_" and "-", starting with a letter or digit: never an option, a hidden name or
// a relative path step in the script. The application name and the labels made from it must pass.
bool is_safe_script_name(std::string_view s);

// The production values for `name`, the GUI uid list and the update temp directory.
UpdateScriptValues production_update_script_values(std::string name, std::string uid_list, std::string tmp);

// The script text. Every value is checked first, because each one ends up in a root shell script: a
// name of letters, digits, ".", "_" and "-" starting with a letter or digit; labels the same; absolute
// paths of those characters and "/" without ".." components, empty components or a trailing "/"; a
// search path of such paths joined by ":"; uids as decimal numbers separated by single spaces; an owner
// "user" or "user:group". The first failing field gives "[root-update] unsafe update script value: "
// followed by the field's name, and no script.
vmk_common::Result<std::string> update_script_text(const UpdateScriptValues& values);

}  // namespace korvane::updater
