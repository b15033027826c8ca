// The built-in option defaults and the signed custom-client file "custom.txt" that may rename the
// application and supply default, forced and further settings.
#pragma once

#include <string_view>

#include "vmk_common/build_values.hpp"
#include "vmk_common/context.hpp"

namespace korvane {

// Seeds the four built-in defaults, then reads and applies "../Resources/custom.txt" beside the
// executable when it is there. `verification_key` is the Base64 Ed25519 key the file must be signed with.
void load_custom_client_config(vmk_common::Context& context = vmk_common::Context::global(),
                               std::string_view verification_key = vmk_common::build::custom_client_pub_key);

// Applies trimmed file content; nothing takes effect unless the signature and the JSON are accepted.
void apply_custom_client_config(vmk_common::Context& context, std::string_view content,
                                std::string_view verification_key);

}  // namespace korvane
