// The TOML forms of the three configuration records. Kept apart from the record stores so that only
// the code reading or writing the files pays for the TOML library.
#pragma once

#include <toml++/toml.h>

#include <string>

#include "vmk_common/config/records.hpp"

namespace vmk_common::config {

// False: a value the mapping rejects.
bool record_from_toml(const toml::table& table, Config& out);
std::string record_to_toml(const Config& record);

bool record_from_toml(const toml::table& table, Config2& out);
std::string record_to_toml(const Config2& record);

bool record_from_toml(const toml::table& table, LocalConfig& out);
std::string record_to_toml(const LocalConfig& record);

}  // namespace vmk_common::config
