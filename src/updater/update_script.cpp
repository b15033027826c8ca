/*
 * Renders the root update script from its embedded template. The table kFields ties each
 * placeholder to a member of UpdateScriptValues and to a rule, and update_script_text uses it
 * twice: first to check the values, then to fill them in. What passes the rules holds only
 * letters, digits, ".", "_", "-", "/", ":" and, in the uid list, spaces, so no value can carry a
 * quote, a "$" or a line break into the shell. production_update_script_values checks nothing
 * itself and leaves that to the rendering step.
 */
#include "updater/update_script.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/launchd_plists.hpp"

namespace korvane::updater {
namespace {

using vmk_common::ErrorKind;

constexpr std::string_view kTemplate = "update_script.sh";

// Plain ASCII ranges, unlike std::isalnum, do not depend on the locale, and they refuse the bytes
// of multi-byte UTF-8 characters.
bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_name_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '-';
}

bool is_safe_path(std::string_view s) {
  if (s.size() < 2 || s.front() != '/' || s.back() == '/') return false;
  std::size_t start = 1;
  // Each turn takes the text up to the next "/". In "/a//b" the first component is "a" and the
  // second is empty, so the path is refused.
  while (start <= s.size()) {
    const std::size_t end = std::min(s.find('/', start), s.size());
    const std::string_view component = s.substr(start, end - start);
    if (component.empty() || component == "..") return false;
    for (char c : component) {
      if (!is_name_char(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

// An empty entry has to fail, because a shell reads it as the current directory: "/bin::/sbin" and
// "/bin:" both hand an empty piece to is_safe_path.
bool is_safe_search_path(std::string_view s) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(s.find(':', start), s.size());
    if (!is_safe_path(s.substr(start, end - start))) return false;
    if (end == s.size()) return true;
    start = end + 1;
  }
}

// in_number tells whether the last character was a digit. "501 502" passes; two spaces in a row, a
// trailing space and the empty string do not.
bool is_uid_list(std::string_view s) {
  bool in_number = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      in_number = true;
    } else if (c == ' ' && in_number) {
      in_number = false;
    } else {
      return false;
    }
  }
  return in_number;
}

// Unlike a script name, an account may start with "_", as macOS service accounts do; a leading
// "-", which chown would take for an option, is refused.
bool is_account(std::string_view s) {
  if (s.empty() || !(is_alnum(s.front()) || s.front() == '_')) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool is_owner(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return is_account(s);
  // Only the first colon splits. In "a:b:c" the group part is "b:c" and fails on its colon, and
  // "root:" fails on its empty group.
  return is_account(s.substr(0, colon)) && is_account(s.substr(colon + 1));
}

enum class Kind { Name, Path, SearchPath, Uids, Owner };

struct Field {
  std::string_view placeholder;
  std::string_view field;
  std::string UpdateScriptValues::*member;
  Kind kind;
};

// A value missing from this table is neither checked nor inserted. The order decides which unsafe
// field is reported first, but not which placeholder matches: the closing "@" keeps
// "@DAEMON_PLIST@" from matching the start of "@DAEMON_PLIST_BACKUP@".
constexpr std::array kFields{
    Field{"@AGENT_PLIST@", "agent_plist", &UpdateScriptValues::agent_plist, Kind::Path},
    Field{"@UID_LIST@", "uid_list", &UpdateScriptValues::uid_list, Kind::Uids},
    Field{"@AGENT_LABEL@", "agent_label", &UpdateScriptValues::agent_label, Kind::Name},
    Field{"@NAME@", "name", &UpdateScriptValues::name, Kind::Name},
    Field{"@DAEMON_LABEL@", "daemon_label", &UpdateScriptValues::daemon_label, Kind::Name},
    Field{"@DAEMON_PLIST@", "daemon_plist", &UpdateScriptValues::daemon_plist, Kind::Path},
    Field{"@TMP@", "tmp", &UpdateScriptValues::tmp, Kind::Path},
    Field{"@APP_PATH@", "app_path", &UpdateScriptValues::app_path, Kind::Path},
    Field{"@DAEMON_PLIST_BACKUP@", "daemon_plist_backup", &UpdateScriptValues::daemon_plist_backup,
          Kind::Path},
    Field{"@AGENT_PLIST_BACKUP@", "agent_plist_backup", &UpdateScriptValues::agent_plist_backup, Kind::Path},
    Field{"@STAGED_APP@", "staged_app", &UpdateScriptValues::staged_app, Kind::Path},
    Field{"@PATH@", "path", &UpdateScriptValues::path, Kind::SearchPath},
    Field{"@MARKER@", "marker", &UpdateScriptValues::marker, Kind::Path},
    Field{"@SOCKET_BASE@", "socket_base", &UpdateScriptValues::socket_base, Kind::Path},
    Field{"@OWNER@", "owner", &UpdateScriptValues::owner, Kind::Owner},
};

bool is_safe(Kind kind, std::string_view value) {
  switch (kind) {
    case Kind::Name:
      return is_safe_script_name(value);
    case Kind::Path:
      return is_safe_path(value);
    case Kind::SearchPath:
      return is_safe_search_path(value);
    case Kind::Uids:
      return is_uid_list(value);
    case Kind::Owner:
      return is_owner(value);
  }
  return false;
}

}  // namespace

bool is_safe_script_name(std::string_view s) {
  if (s.empty() || !is_alnum(s.front())) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

UpdateScriptValues production_update_script_values(std::string name, std::string uid_list, std::string tmp) {
  UpdateScriptValues v;
  v.agent_plist = "/Library/LaunchAgents/com.pellam." + name + "_server.plist";
  v.uid_list = std::move(uid_list);
  v.agent_label = "com.pellam." + name + "_server";
  v.daemon_label = "com.pellam." + name + "_service";
  v.daemon_plist = "/Library/LaunchDaemons/com.pellam." + name + "_service.plist";
  v.app_path = "/Applications/" + name + ".app";
  v.daemon_plist_backup = tmp + "/daemon_plist.bak";
  v.agent_plist_backup = tmp + "/agent_plist.bak";
  v.staged_app = tmp + "/" + name + ".app";
  // tmp and name are moved last, because the paths above are built from them.
  v.tmp = std::move(tmp);
  v.name = std::move(name);
  // launchd's default search path, which the service itself runs with.
  v.path = "/usr/bin:/bin:/usr/sbin:/sbin";
  v.marker = "/var/root/.korvaneupdate_failed";
  v.socket_base = "/tmp";
  v.owner = "root:wheel";
  return v;
}

vmk_common::Result<std::string> update_script_text(const UpdateScriptValues& values) {
  for (const auto& f : kFields) {
    if (!is_safe(f.kind, values.*f.member)) {
      return vmk_common::fail(ErrorKind::InvalidInput,
                              "[root-update] unsafe update script value: " + std::string(f.field));
    }
  }
  const auto source = platform::macos::get_embedded_resource(kTemplate);
  if (!source)
    return vmk_common::fail(ErrorKind::NotFound, "update_script.sh not found in embedded resources");

  // One pass over the template, so an inserted value is never searched for placeholders again.
  std::string out;
  out.reserve(source->size() + 1024);
  std::string_view rest = *source;
  while (!rest.empty()) {
    const auto at = rest.find('@');
    if (at == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, at);
    rest.remove_prefix(at);
    const Field* match = nullptr;
    for (const auto& f : kFields) {
      if (rest.starts_with(f.placeholder)) {
        match = &f;
        break;
      }
    }
    if (match != nullptr) {
      out += values.*match->member;
      rest.remove_prefix(match->placeholder.size());
    } else {
      // This "@" starts no known placeholder, so it alone is copied and the search goes on right
      // behind it. A shell's "$@" thus survives, and with the name "kv" the text "x@@NAME@"
      // becomes "x@kv".
      out += '@';
      rest.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace korvane::updater
