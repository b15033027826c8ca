// The property the custom_client fuzz target checks, shared with the unit test that replays its
// corpus. An input whose first byte is 0 is the rest taken as the content of "custom.txt"; any other
// input is the JSON message, signed with a key of the harness. Applying it never crashes, and when the
// message is a JSON object the application name and the forced settings are what its members say
// (a later member of the same name winning); otherwise nothing changes.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "custom_client.hpp"
#include "vmk_common/base64.hpp"
#include "vmk_common/json_reader.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::fuzz {

class CustomClientHarness {
 public:
  CustomClientHarness() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk_, sk_, seed);
  }

  std::string public_key() const { return vmk_common::base64_encode(std::span<const std::uint8_t>(pk_)); }

  std::string sign(std::string_view message) const {
    std::vector<std::uint8_t> out(message.size() + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(out.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                sk_);
    return vmk_common::base64_encode(std::span(out.data(), len));
  }

  // None when the property holds for `input`, else what went wrong.
  std::optional<std::string> check(std::string_view input) {
    t_.restart();
    vmk_common::Context& context = t_.context();
    const korvane::CustomClientTargets targets{context.settings, context.names, *context.platform.executable};
    const std::string before = context.names.application_name();
    if (!input.empty() && input[0] == '\0') {
      apply_custom_client_config(targets, input.substr(1), public_key());
      return std::nullopt;
    }
    apply_custom_client_config(targets, sign(input), public_key());

    std::optional<std::string> name;
    std::map<std::string, std::string> hard;
    const auto doc = vmk_common::json::Document::parse(input);
    if (doc && doc->root().type() == vmk_common::json::Type::Object) {
      std::map<std::string_view, vmk_common::json::Value> last;
      for (vmk_common::json::Value m : doc->root().children())
        last.insert_or_assign(m.key(), m);
      for (const auto& [key, value] : last) {
        if (value.type() != vmk_common::json::Type::String) continue;
        if (key == "app-name") {
          name = std::string(value.string());
        } else if (key != "default-settings" && key != "override-settings") {
          hard.emplace(key, value.string());
        }
      }
    }
    if (context.names.application_name() != name.value_or(before)) return "unexpected application name";
    const auto snapshot = context.settings.hard_settings.snapshot();
    if (std::map<std::string, std::string>(snapshot.begin(), snapshot.end()) != hard) {
      return "unexpected forced settings";
    }
    return std::nullopt;
  }

 private:
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  vmk_common::testing::TestContext t_;
};

}  // namespace korvane::fuzz
