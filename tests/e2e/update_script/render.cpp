// Prints the update script for values given as field=value arguments; unset fields take the production
// values for the given name, uid_list and tmp. An unsafe value prints the generator's error and exits 1.
#include <cstdio>
#include <map>
#include <string>

#include "updater/update_script.hpp"

// Collects the arguments in a map, has the library derive a full set of values from name, uid_list
// and tmp, then lays the given fields over it through a table of member pointers, so an explicit
// value wins over a derived one. The script reaches standard output only once the generator has
// accepted the values. A malformed argument or an unknown field ends with 2.
int main(int argc, char** argv) {
  std::map<std::string, std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The split is at the first '=', so a value may contain more of them: "path=/a=b" sets path to
    // "/a=b".
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "not field=value: %s\n", argv[i]);
      return 2;
    }
    given[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  // operator[] adds an empty entry for a key that was not given, so the loop below assigns name,
  // uid_list and tmp in every run, possibly as empty strings.
  auto v = korvane::updater::production_update_script_values(given["name"], given["uid_list"], given["tmp"]);
  const std::map<std::string, std::string korvane::updater::UpdateScriptValues::*> fields = {
      {"agent_plist", &korvane::updater::UpdateScriptValues::agent_plist},
      {"uid_list", &korvane::updater::UpdateScriptValues::uid_list},
      {"agent_label", &korvane::updater::UpdateScriptValues::agent_label},
      {"name", &korvane::updater::UpdateScriptValues::name},
      {"daemon_label", &korvane::updater::UpdateScriptValues::daemon_label},
      {"daemon_plist", &korvane::updater::UpdateScriptValues::daemon_plist},
      {"tmp", &korvane::updater::UpdateScriptValues::tmp},
      {"app_path", &korvane::updater::UpdateScriptValues::app_path},
      {"daemon_plist_backup", &korvane::updater::UpdateScriptValues::daemon_plist_backup},
      {"agent_plist_backup", &korvane::updater::UpdateScriptValues::agent_plist_backup},
      {"staged_app", &korvane::updater::UpdateScriptValues::staged_app},
      {"path", &korvane::updater::UpdateScriptValues::path},
      {"marker", &korvane::updater::UpdateScriptValues::marker},
      {"socket_base", &korvane::updater::UpdateScriptValues::socket_base},
      {"owner", &korvane::updater::UpdateScriptValues::owner},
  };
  for (const auto& [key, value] : given) {
    const auto it = fields.find(key);
    if (it == fields.end()) {
      std::fprintf(stderr, "unknown field: %s\n", key.c_str());
      return 2;
    }
    v.*(it->second) = value;
  }
  const auto text = korvane::updater::update_script_text(v);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().text.c_str());
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}
