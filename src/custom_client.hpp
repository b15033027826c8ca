// The built-in option defaults and the signed custom-client file "custom.txt" that may rename the
// application and supply default, forced and further settings.
#pragma once

#include <string_view>

#include "vmk_common/build_values.hpp"
#include "vmk_common/config/paths.hpp"
#include "vmk_common/config/settings.hpp"
#include "vmk_common/platform/platform.hpp"

namespace korvane {

// What the file sets (the settings maps and the application name) and where the executable is; each
// outlives the call.
struct CustomClientTargets {
  vmk_common::config::Settings& settings;
  vmk_common::config::AppNames& names;
  vmk_common::platform::ExecutablePath& executable;
};

// Seeds the four built-in defaults, then reads and applies "../Resources/custom.txt" beside the
// executable when it is there. `verification_key` is the Base64 Ed25519 key the file must be signed with.
void load_custom_client_config(const CustomClientTargets& targets,
                               std::string_view verification_key = vmk_common::build::custom_client_pub_key);

// Applies trimmed file content; nothing takes effect unless the signature and the JSON are accepted.
void apply_custom_client_config(const CustomClientTargets& targets, std::string_view content,
                                std::string_view verification_key);

}  // namespace korvane
