// Where the per-user files live: the two process-wide names, the configuration, log and IPC paths.
// Paths are computed anew on every call, so a change of the application name reaches every later path.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vmk_common/platform/platform.hpp"

namespace vmk_common::config {

// APPLICATION_NAME and ORGANIZATION_NAME, each behind its own read/write lock.
class AppNames {
 public:
  AppNames();
  AppNames(std::string application, std::string organization);

  std::string application_name() const;
  std::string organization_name() const;
  void set_application_name(std::string name);

 private:
  mutable std::shared_mutex app_lock_;
  std::string application_;
  mutable std::shared_mutex org_lock_;
  std::string organization_;
};

class Paths {
 public:
  Paths(const AppNames& names, std::shared_ptr<platform::UserAccounts> users);

  // `name` inside the configuration directory; the empty path without a home directory.
  std::filesystem::path get_config_dir(std::string_view name) const;
  // APPLICATION_NAME + suffix + ".toml" in the configuration directory.
  std::filesystem::path get_config_file_path(std::string_view suffix) const;
  std::filesystem::path get_log_dir() const;
  std::string get_ipc_dir(std::uint32_t uid, std::string_view postfix) const;
  std::string get_ipc_path(std::string_view postfix) const;

  std::optional<std::filesystem::path> home_dir() const { return users_->home_dir(); }

 private:
  const AppNames& names_;
  std::shared_ptr<platform::UserAccounts> users_;
};

// ".toml" appended to the file name; the empty path stays empty.
std::filesystem::path with_toml_extension(const std::filesystem::path& path);

// Whether the channel's socket lives in the shared "-service" directory.
bool is_protected_ipc_postfix(std::string_view postfix);

}  // namespace vmk_common::config
