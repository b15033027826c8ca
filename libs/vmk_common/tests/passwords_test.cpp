/*
 * Follows the permanent password from set_permanent_password into its stored hash and salt, and
 * checks the temporary password and its options. The password with the salt appended is hashed
 * with SHA-256 and written as "00" plus Base64; that text is sealed and encoded again behind "01".
 * The helpers undo these layers and compare the result with a hash computed through OpenSSL. Hash
 * and salt belong together, so most tests watch both, along with the trusted devices that a
 * password change clears.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "vmk_common/base64.hpp"
#include "vmk_common/config/permanent_password.hpp"
#include "vmk_common/config/record_file.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common::config {
namespace {

using testing::TestContext;

std::vector<std::uint8_t> openssl_sha256(std::string_view data) {
  // EVP_Digest writes straight into the buffer, so it must already have the 32 bytes of a SHA-256
  // digest.
  std::vector<std::uint8_t> out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Opens the "01" storage down to the 32 hash bytes.
std::vector<std::uint8_t> open_storage(Context& ctx, std::string_view storage) {
  EXPECT_TRUE(storage.starts_with("01"));
  const auto [inner, ok] = open_hash_envelope(ctx.sealer, storage);
  EXPECT_TRUE(ok);
  // 46 is the "00" prefix plus 44 Base64 characters: 32 bytes fill eleven groups of three, the
  // last one padded, and each group gives four characters.
  EXPECT_EQ(inner.size(), 46u);
  return base64_decode(std::string_view(inner).substr(2)).value_or(std::vector<std::uint8_t>{});
}

// Built anew for every call, so after a restart it takes its stores from the current context.
PermanentPasswordStores stores(Context& ctx) {
  return {ctx.settings, ctx.config, ctx.sealer, ctx.trusted_devices};
}

void add_trusted_device(TestContext& t) {
  // The device is stamped in milliseconds by the fake clock, not by the real time.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.fakes.clock->system_now().time_since_epoch())
          .count();
  t->trusted_devices.store_trusted_devices({TrustedDevice{{1, 2}, now, "id", "name", "mac"}});
}

TEST(PermanentPassword, NewPasswordHashesWithAFreshSaltAndForgetsTrustedDevices) {
  TestContext t;
  // A device has to be present first, or the check for an empty list would pass without anything
  // having been cleared.
  add_trusted_device(t);
  ASSERT_TRUE(set_permanent_password(stores(t.context()), "hunter2"));
  const auto [storage, salt] = get_password_storage(t->config);
  ASSERT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of(kSaltAlphabet), std::string::npos);
  // The salt goes after the password; the other order would give a different hash.
  EXPECT_EQ(open_storage(t.context(), storage), openssl_sha256("hunter2" + salt));
  EXPECT_TRUE(t->trusted_devices.get_trusted_devices().empty());
  EXPECT_TRUE(has_permanent_password(t->config, t->sealer, t->settings));

  // The same password again: same salt and hash, a fresh seal, trusted devices cleared again.
  add_trusted_device(t);
  ASSERT_TRUE(set_permanent_password(stores(t.context()), "hunter2"));
  const auto [again, salt2] = get_password_storage(t->config);
  EXPECT_EQ(salt2, salt);
  // Salt and hash are the same, so the texts differ only through the fresh nonce of the seal.
  EXPECT_NE(again, storage);
  EXPECT_EQ(open_storage(t.context(), again), openssl_sha256("hunter2" + salt));
  EXPECT_TRUE(t->trusted_devices.get_trusted_devices().empty());

  // It survives a restart (the file holds it as written).
  t.restart();
  EXPECT_EQ(get_password_storage(t->config).first, again);

  // Clearing keeps the salt and empties the trusted devices; clearing again changes nothing.
  add_trusted_device(t);
  ASSERT_TRUE(set_permanent_password(stores(t.context()), ""));
  EXPECT_EQ(get_password_storage(t->config), (std::pair<std::string, std::string>{"", salt}));
  EXPECT_TRUE(t->trusted_devices.get_trusted_devices().empty());
  add_trusted_device(t);
  ASSERT_TRUE(set_permanent_password(stores(t.context()), ""));
  // Nothing was stored any more, so this call is not a change and the device added before it
  // stays.
  EXPECT_EQ(t->trusted_devices.get_trusted_devices().size(), 1u);
  // The salt that remains does not count as a password.
  EXPECT_FALSE(has_permanent_password(t->config, t->sealer, t->settings));
}

TEST(PermanentPassword, DisabledAndPresetCases) {
  {
    TestContext t;
    // The switch blocks clearing as well as setting, and both calls report it by returning false.
    t->settings.builtin_settings.set("disable-change-permanent-password", "Y");
    EXPECT_FALSE(set_permanent_password(stores(t.context()), "x"));
    EXPECT_FALSE(set_permanent_password(stores(t.context()), ""));
    EXPECT_EQ(get_password_storage(t->config).first, "");
  }
  struct Case {
    std::string preset_password;
    std::string preset_salt;
    bool usable;
  };
  // The hashed form of a preset is "00" plus the Base64 of the hash and is not sealed. With a salt
  // the preset has to be such a hash, so the clear "preset" combined with a salt is not usable.
  const std::string hashed_preset = "00" + base64_encode(openssl_sha256("preset" + std::string("ps")));
  for (const Case& c :
       {Case{"preset", "", true}, Case{hashed_preset, "ps", true}, Case{"preset", "ps", false}}) {
    SCOPED_TRACE(c.preset_password);
    TestContext t;
    t->settings.hard_settings.set("password", c.preset_password);
    if (!c.preset_salt.empty()) t->settings.hard_settings.set("salt", c.preset_salt);
    EXPECT_EQ(has_usable_preset_password(t->settings), c.usable);
    EXPECT_EQ(is_permanent_password_preset(t->config, t->settings), c.usable);
    EXPECT_EQ(has_permanent_password(t->config, t->sealer, t->settings), c.usable);

    // The preset password itself while nothing is stored: accepted, nothing written.
    ASSERT_TRUE(set_permanent_password(stores(t.context()), "preset"));
    // A usable preset already answers for this password, so nothing is stored. In the third row
    // the preset is not usable and "preset" is stored like any other password.
    const bool stored = !get_password_storage(t->config).first.empty();
    EXPECT_EQ(stored, !c.usable);
    // An id also accounts for the file, so it is expected to be missing only when there is neither
    // a password nor an id.
    EXPECT_EQ(std::filesystem::exists(t->paths.get_config_file_path("")),
              stored || !t->config.get_id().empty());

    // Any other password is stored.
    ASSERT_TRUE(set_permanent_password(stores(t.context()), "other"));
    EXPECT_FALSE(get_password_storage(t->config).first.empty());
    // A stored password takes precedence over the preset, even though the preset is still
    // configured.
    EXPECT_FALSE(is_permanent_password_preset(t->config, t->settings));
    // With a storage in place the preset password is stored too.
    ASSERT_TRUE(set_permanent_password(stores(t.context()), "preset"));
    const auto [storage, salt] = get_password_storage(t->config);
    EXPECT_EQ(open_storage(t.context(), storage), openssl_sha256("preset" + salt));
  }
}

TEST(PermanentPassword, ValidationTable) {
  TestContext t;
  auto& ctx = t.context();
  // Seals any inner text behind "01", so the table can hold storages that set_permanent_password
  // would not produce.
  const auto envelope = [&](const std::string& inner) {
    return "01" + base64_encode(*ctx.sealer.symmetric_crypt(
                      std::vector<std::uint8_t>(inner.begin(), inner.end()), true));
  };
  const std::string hashed = envelope("00" + base64_encode(std::string(32, 'h')));
  // Lets messages through down to debug level, so the rows without an error also show that nothing
  // was logged at the lower levels.
  log::LogCapture capture(log::Filter({{"", log::Level::Debug}}));
  struct Case {
    std::string storage;
    bool salt;
    bool valid;
    // A null pointer means that nothing may be logged.
    const char* error;
  } cases[] = {
      {"", true, false, nullptr},
      {hashed, true, true, nullptr},
      {hashed, false, false, nullptr},
      {envelope("not a hash"), true, false,
       "Permanent password storage looks current but cannot be decoded as a hash"},
      {"01garbage", true, true, nullptr},  // envelope does not open: a clear password
      {"x", false, true, nullptr},
      {"clear text", false, true, nullptr},
      {ctx.sealer.encrypt_str_or_original("legacy", 128), false, true, nullptr},
      {"00" + base64_encode(std::string(20, 'z')), false, false,
       "Permanent password storage looks encrypted but cannot be decrypted"},
      {"00short", false, true, nullptr},
  };
  // A hash is valid only together with its salt. "00" with 20 bytes is long enough to look sealed
  // but does not open, so it is rejected with an error, while "00short" does not look sealed and
  // passes as a clear password.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    // One capture serves all rows, so without this the message of one row would be counted in the
    // next.
    capture.clear();
    EXPECT_EQ(validate_password_storage(ctx.sealer, c.storage, c.salt), c.valid);
    EXPECT_EQ(capture.messages(), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
  }
}

TEST(PermanentPassword, SaltRules) {
  TestContext t;
  auto& ctx = t.context();
  log::LogCapture capture;
  // The first call creates the salt, and later calls return the same one.
  const std::string salt = get_salt(ctx.config, ctx.sealer);
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(get_salt(ctx.config, ctx.sealer), salt);

  // A storage that starts with "01" blocks a salt change while a salt is present.
  auto c = t->config.get_config();
  // Planted through the whole record, because set_permanent_password would store a real hash.
  c.password = "01garbage";
  t->config.set_config(c);
  // The prefix alone decides: this storage does not open as an envelope, yet the change is
  // refused. A real hash would no longer match its password under another salt.
  set_salt(ctx.config, ctx.sealer, "new");
  EXPECT_EQ(get_salt(ctx.config, ctx.sealer), salt);
  EXPECT_TRUE(capture.contains("Refusing to set salt because permanent password is hashed"));

  // With an empty salt it is set, with a warning.
  c = t->config.get_config();
  // The storage still starts with "01" here, so only the missing salt makes the difference.
  c.salt = "";
  t->config.set_config(c);
  set_salt(ctx.config, ctx.sealer, "new");
  EXPECT_EQ(get_salt(ctx.config, ctx.sealer), "new");
  EXPECT_TRUE(capture.contains("Salt is empty but permanent password is hashed and salt is empty"));

  // A clear storage never blocks.
  c = t->config.get_config();
  c.password = "clear";
  t->config.set_config(c);
  // This replaces the salt "new", so a salt that is present is protected only beside a hashed
  // storage.
  set_salt(ctx.config, ctx.sealer, "third");
  EXPECT_EQ(get_salt(ctx.config, ctx.sealer), "third");
}

// Of the lengths tried, "8" and "10" are honoured, while "9", an empty value and an absent one
// give 6. Digits alone are used for exactly "Y"; "y" keeps the full alphabet.
TEST(TemporaryPassword, LengthAndAlphabetTable) {
  struct Case {
    std::optional<const char*> length;
    std::optional<const char*> numeric;
    std::size_t expected;
    std::string_view alphabet;
  } cases[] = {
      {"10", std::nullopt, 10, kSaltAlphabet}, {"8", std::nullopt, 8, kSaltAlphabet},
      {"9", std::nullopt, 6, kSaltAlphabet},   {"", std::nullopt, 6, kSaltAlphabet},
      {std::nullopt, "Y", 6, "0123456789"},    {"10", "y", 10, kSaltAlphabet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TestContext t;
    if (c.length) t->config2.set_option("temporary-password-length", *c.length);
    if (c.numeric) t->config2.set_option("allow-numeric-one-time-password", *c.numeric);
    std::set<char> seen;
    // 200 passwords of at least 6 characters make 1200 or more draws, which the check on the size
    // of seen relies on.
    for (int i = 0; i < 200; ++i) {
      const auto p = password_security::generate_temporary_password(t->config2);
      ASSERT_EQ(p.size(), c.expected);
      ASSERT_EQ(p.find_first_not_of(c.alphabet), std::string::npos) << p;
      seen.insert(p.begin(), p.end());
    }
    EXPECT_EQ(seen.size(), c.alphabet.size()) << "every character of the alphabet turns up";
  }

  TestContext t;
  auto& temp = t->temporary_password;
  const auto first = temp.get_temporary_password();
  EXPECT_EQ(temp.get_temporary_password(), first);
  // A new password can equal the old one by chance, so up to five updates are tried before the
  // test fails.
  for (int i = 0; i < 5 && temp.get_temporary_password() == first; ++i)
    temp.update_temporary_password();
  EXPECT_NE(temp.get_temporary_password(), first);
}

// Hiding needs all three options at once: approval by password, the permanent password as the
// method, and "Y". An empty method does not count as the permanent one.
TEST(TemporaryPassword, CanHideCm) {
  struct Case {
    const char* approve;
    const char* method;
    const char* hide;
    bool expected;
  } cases[] = {
      {"password", "use-permanent-password", "Y", true},
      {"password", "use-temporary-password", "Y", false},
      {"password", "", "Y", false},
      {"password", "use-both-passwords", "Y", false},
      {"click", "use-permanent-password", "Y", false},
      {"password", "use-permanent-password", "N", false},
  };
  for (const auto& c : cases) {
    TestContext t;
    t->config2.set_option("approve-mode", c.approve);
    t->config2.set_option("verification-method", c.method);
    t->config2.set_option("allow-hide-cm", c.hide);
    EXPECT_EQ(password_security::can_hide_cm(t->config2), c.expected) << c.approve << " " << c.method;
  }
}

}  // namespace
}  // namespace vmk_common::config
