/*
 * Builds configuration, log and IPC paths from the current application and organization names, the
 * account's home directory and an IPC postfix. AppNames guards each name with its own lock and
 * hands out copies, so Paths joins strings with no lock held. Nothing is cached: a renamed
 * application shows in the next path. Without a home directory the configuration and log paths
 * come back empty.
 */
#include "vmk_common/config/paths.hpp"

#include <mutex>

#include "vmk_common/build_values.hpp"

namespace vmk_common::config {
namespace {

std::string dashed(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '-';
  }
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Appends `name` as one path component; a name beginning with "/" replaces the whole path.
std::filesystem::path join(const std::string& base, std::string_view name) {
  if (name.starts_with('/')) return std::filesystem::path(name);
  std::string out = base;
  // An empty base gets no separator, so the result stays relative. An empty name leaves a trailing
  // "/".
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

AppNames::AppNames() : AppNames(std::string(build::app_name), std::string(build::org_name)) {}

AppNames::AppNames(std::string application, std::string organization)
    : application_(std::move(application)), organization_(std::move(organization)) {}

std::string AppNames::application_name() const {
  std::shared_lock lock(app_lock_);
  return application_;
}

std::string AppNames::organization_name() const {
  std::shared_lock lock(org_lock_);
  return organization_;
}

void AppNames::set_application_name(std::string name) {
  std::unique_lock lock(app_lock_);
  application_ = std::move(name);
}

Paths::Paths(const AppNames& names, std::shared_ptr<platform::UserAccounts> users)
    : names_(names), users_(std::move(users)) {}

// Organization "My Org" and application "Desk" give the folder "My-Org.Desk"; if either is empty,
// the dot is left out.
std::filesystem::path Paths::get_config_dir(std::string_view name) const {
  const std::string org = dashed(names_.organization_name());
  const std::string app = dashed(names_.application_name());
  std::string folder = org;
  if (!folder.empty() && !app.empty()) folder.push_back('.');
  folder.append(app);

  const auto home = users_->home_dir();
  if (!home) return {};
  std::string dir = home->native() + "/Library/Application Support/" + folder;
  replace_all(dir, "Application Support", "Preferences");
  return join(dir, name);
}

std::filesystem::path Paths::get_config_file_path(std::string_view suffix) const {
  return with_toml_extension(get_config_dir(names_.application_name() + std::string(suffix)));
}

std::filesystem::path Paths::get_log_dir() const {
  // Without a home directory the configuration directory is empty too, and so is its log folder.
  const auto home = users_->home_dir();
  if (!home) return {};
  return join(home->native() + "/Library/Logs", names_.application_name());
}

std::string Paths::get_ipc_dir(std::uint32_t uid, std::string_view postfix) const {
  // Protected endpoints share one folder whatever the uid; others get one per user, such as
  // "/tmp/Desk-501".
  if (is_protected_ipc_postfix(postfix)) return "/tmp/" + names_.application_name() + "-service";
  return "/tmp/" + names_.application_name() + "-" + std::to_string(uid);
}

std::string Paths::get_ipc_path(std::string_view postfix) const {
  return get_ipc_dir(users_->effective_uid(), postfix) + "/ipc" + std::string(postfix);
}

std::filesystem::path with_toml_extension(const std::filesystem::path& path) {
  // A path without a file name, such as the empty one for a missing home, stays unchanged.
  if (path.filename().empty()) return path;
  std::filesystem::path out = path;
  // Appended, not substituted: "a.b" becomes "a.b.toml", where replacing the extension would lose
  // ".b".
  out += ".toml";
  return out;
}

bool is_protected_ipc_postfix(std::string_view postfix) {
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

}  // namespace vmk_common::config
