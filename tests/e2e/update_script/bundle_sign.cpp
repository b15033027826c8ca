// Signs update bundles for the tests, with the same manifest writer the installer's reader is held to.
//   bundle_sign keygen --seed HEX
//     prints "secret_key <hex>" and "public_key <base64>" for the 32-byte seed
//   bundle_sign sign --sk HEX --identifier B --team T BUNDLE
//     writes Contents/_CodeSignature/manifest and manifest.sig into BUNDLE
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bundle_fixture.hpp"

namespace {

// Turns a command line into either a key pair derived from a seed or a signed bundle on disk. main
// first sorts the arguments into options and operands, then accepts a command only with its exact
// set of both; anything else ends in the usage text. Key material arrives as hex and must decode
// to the full expected size before it is used. Exit code 2 means bad input, 1 means signing
// failed.
bool from_hex(const std::string& hex, unsigned char* out, std::size_t size) {
  std::size_t written = 0;
  // With no end pointer given, trailing non-hex characters fail the call; the size check catches
  // short input, such as 62 digits giving 31 bytes for a 32-byte seed.
  return sodium_hex2bin(out, size, hex.c_str(), hex.size(), nullptr, &written, nullptr) == 0 &&
         written == size;
}

int usage() {
  std::fprintf(stderr,
               "usage: bundle_sign keygen --seed HEX\n"
               "       bundle_sign sign --sk HEX --identifier B --team T BUNDLE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // sodium_init() returns 1 when already initialised, so only a negative result is a failure.
  if (sodium_init() < 0 || argc < 2) return usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> options;
  std::vector<std::string> operands;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) return usage();
      // The next argument is taken as the value even if it starts with "--", and a repeated option
      // keeps its last value.
      options[arg.substr(2)] = argv[++i];
    } else {
      operands.push_back(arg);
    }
  }

  if (command == "keygen" && operands.empty() && options.size() == 1 && options.contains("seed")) {
    unsigned char seed[crypto_sign_SEEDBYTES];
    if (!from_hex(options["seed"], seed, sizeof seed)) {
      std::fprintf(stderr, "the seed is %zu bytes in hex\n", sizeof seed);
      return 2;
    }
    const auto keys = korvane::testing::bundle_keys_from_seed(
        std::string_view(reinterpret_cast<const char*>(seed), sizeof seed));
    // Two digits per byte plus the terminator: 129 characters for a 64-byte key.
    char hex[2 * crypto_sign_SECRETKEYBYTES + 1];
    sodium_bin2hex(hex, sizeof hex, keys.secret.data(), keys.secret.size());
    std::printf("secret_key %s\npublic_key %s\n", hex, keys.public_base64().c_str());
    return 0;
  }

  if (command == "sign" && operands.size() == 1 && options.size() == 3 && options.contains("sk") &&
      options.contains("identifier") && options.contains("team")) {
    korvane::testing::BundleKeys keys;
    if (!from_hex(options["sk"], keys.secret.data(), keys.secret.size())) {
      std::fprintf(stderr, "the secret key is %zu bytes in hex\n", keys.secret.size());
      return 2;
    }
    // An Ed25519 secret key in libsodium's format embeds its public key, so --sk alone is enough.
    crypto_sign_ed25519_sk_to_pk(keys.public_key.data(), keys.secret.data());
    auto signed_bundle =
        korvane::testing::sign_bundle(operands[0], keys, options["identifier"], options["team"]);
    if (!signed_bundle) {
      std::fprintf(stderr, "bundle_sign: %s\n", signed_bundle.error().text.c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}
