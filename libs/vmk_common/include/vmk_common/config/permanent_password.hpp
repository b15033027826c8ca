// The permanent password: kept in `Config` as "01" + a sealed blob of "00" + Base64(SHA-256(password +
// salt)), with the salt in clear. A custom-client file may preset a password.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vmk_common {
class Context;
}

namespace vmk_common::config {

inline constexpr std::string_view kPasswordStorageVersion = "01";  // PasswordStorageVersion
// Digits 2 to 9 and the lower-case letters without l and o.
inline constexpr std::string_view kSaltAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";

std::array<std::uint8_t, 32> hash_permanent_password(std::string_view password, std::string_view salt);
// `length` characters drawn uniformly and independently from `alphabet` with a secure generator.
std::string random_text(std::string_view alphabet, std::size_t length);
std::string generate_salt();

// False when changing the password is switched off or the storage cannot be built.
bool set_permanent_password(Context& context, std::string_view password);
std::pair<std::string, std::string> get_password_storage(Context& context);
bool validate_password_storage(Context& context, std::string_view storage, bool salt_present);
bool has_permanent_password(Context& context);
bool has_usable_preset_password(Context& context);
bool is_permanent_password_preset(Context& context);
std::string get_salt(Context& context);
void set_salt(Context& context, std::string salt);

}  // namespace vmk_common::config
