// The per-user local record `LocalConfig` and the local option layers over it.
//
// Lock order of a local option read: the `LocalConfig` read lock, then OverrideLocalSettings, then
// DefaultLocalSettings.
#pragma once

#include <string>
#include <string_view>

#include "vmk_common/config/lazy_record.hpp"
#include "vmk_common/config/records.hpp"

namespace vmk_common::config {

class Paths;
struct Settings;

// Callers only read the record directly; changes go through set_local_option.
class LocalConfigStore : private RecordAccess<LocalConfig> {
 public:
  LocalConfigStore(const Paths& paths, Settings& settings);

  LocalConfig load_local_config() const;
  void store_local_config(const LocalConfig& record) const;
  std::string get_local_option(std::string_view key);
  void set_local_option(std::string key, std::string value);

  using RecordAccess::read;

 private:
  const Paths& paths_;
  Settings& settings_;
};

}  // namespace vmk_common::config
