// The three configuration records and the types they carry. The TOML forms and the process-wide
// instances live in the modules beside this header.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vmk_common/secret.hpp"

namespace vmk_common::config {

// The host's Ed25519 signing key pair: 64-byte secret key (seed followed by public key), 32-byte public
// key. Both are empty until a pair is generated.
struct KeyPair {
  SecretBytes secret_key;
  std::vector<std::uint8_t> public_key;

  bool empty() const { return secret_key.empty() && public_key.empty(); }
  // Exactly the sizes libsodium's Ed25519 uses.
  bool well_formed() const { return secret_key.size() == 64 && public_key.size() == 32; }
  bool operator==(const KeyPair&) const = default;
};

// The main record: identity, permanent-password storage, key pair and key confirmations.
struct Config {
  std::string id;
  std::string enc_id;
  std::string password;
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;

  bool operator==(const Config&) const = default;
};

// Proxy settings.
struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;

  bool operator==(const Socks5Server&) const = default;
};

enum class NatType : std::int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };

// The secondary record: network and access settings and every stored option.
struct Config2 {
  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;
  std::string unlock_pin;
  std::string trusted_devices;  // sealed in memory as in the file
  std::optional<Socks5Server> socks;
  std::map<std::string, std::string> options;

  bool operator==(const Config2&) const = default;
};

// The per-user local record.
struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{};
  std::vector<std::string> fav;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_flutter;

  bool operator==(const LocalConfig&) const = default;
};

}  // namespace vmk_common::config
