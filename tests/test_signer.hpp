// Signs "custom.txt" contents the way the product's signing tool does, with a key pair made from a seed.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/base64.hpp"
#include "vmk_common/build_values.hpp"

namespace korvane::testing {

// The seed of the key pair whose public half the dev and asan builds verify "custom.txt" with.
inline constexpr std::string_view kTestSigningSeed = "korvane end-to-end test signing!";

class TestSigner {
 public:
  // `seed` has crypto_sign_SEEDBYTES bytes; another seed gives a key the build does not accept.
  explicit TestSigner(std::string_view seed = kTestSigningSeed) {
    if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES) std::abort();
    crypto_sign_seed_keypair(pk_, sk_, reinterpret_cast<const unsigned char*>(seed.data()));
  }
  ~TestSigner() { sodium_memzero(sk_, sizeof sk_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  std::string public_key() const {
    return vmk_common::base64_encode(std::span<const std::uint8_t>(pk_, sizeof pk_));
  }
  // The signed message in Base64, as "custom.txt" holds it.
  std::string sign(std::string_view message) const {
    std::vector<std::uint8_t> out(message.size() + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(out.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                sk_);
    return vmk_common::base64_encode(std::span(out.data(), len));
  }
  // Whether this build verifies "custom.txt" with this key.
  bool build_accepts() const { return vmk_common::build::custom_client_pub_key == public_key(); }

 private:
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
};

}  // namespace korvane::testing
