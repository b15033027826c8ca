/*
 * Checks the sealer against direct libsodium calls and pins down which strings count as sealed,
 * which are refused and which key is used. The helpers seal and open blobs without the sealer, so
 * an error shared by its two directions would still show. The key comes from the machine
 * identifier, which the tests set through a fake. While there is none, the public key of the
 * signing pair takes its place, and values sealed that way must still open once the identifier is
 * known.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "vmk_common/base64.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common::password_security {
namespace {

using testing::TestContext;

// Short material is padded with zeros and long material is cut: "fake-machine-uid" gives its 16
// bytes followed by 16 zeros.
std::vector<std::uint8_t> raw_key(std::string_view material) {
  std::vector<std::uint8_t> key(32, 0);
  std::copy_n(material.begin(), std::min<std::size_t>(32, material.size()), key.begin());
  return key;
}

// A blob sealed directly with libsodium: version byte + nonce + box, or the legacy zero-nonce box.
std::string seal_raw(std::string_view plain, const std::vector<std::uint8_t>& key, bool legacy) {
  // The zeros are the legacy nonce. That form does not carry its nonce in the blob, so a reader
  // has to know it.
  std::vector<std::uint8_t> nonce(crypto_secretbox_NONCEBYTES, 0);
  if (!legacy) randombytes_buf(nonce.data(), nonce.size());
  // The box holds a 16-byte authenticator in front of the encrypted text, so it is that much
  // longer than the plain text.
  std::vector<std::uint8_t> box(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                        nonce.data(), key.data());
  std::vector<std::uint8_t> blob;
  if (!legacy) {
    blob.push_back(0x01);
    blob.insert(blob.end(), nonce.begin(), nonce.end());
  }
  blob.insert(blob.end(), box.begin(), box.end());
  return "00" + base64_encode(blob);
}

std::string opened_raw(std::string_view sealed, const std::vector<std::uint8_t>& key) {
  auto blob = base64_decode(sealed.substr(2));
  EXPECT_TRUE(blob);
  EXPECT_EQ((*blob)[0], 0x01);
  // 41 is one version byte, 24 nonce bytes and 16 authenticator bytes. The nonce therefore starts
  // at offset 1 and the box at 25, and the blob must have at least 41 bytes, since the subtraction
  // is unsigned.
  std::string plain(blob->size() - 41, '\0');
  EXPECT_EQ(crypto_secretbox_open_easy(reinterpret_cast<std::uint8_t*>(plain.data()), blob->data() + 25,
                                       blob->size() - 25, blob->data() + 1, key.data()),
            0);
  return plain;
}

TEST(SealedSecrets, OurSealsOpenWithRawLibsodium) {
  TestContext t;
  // Has to match the identifier the fake machine starts with.
  const auto key = raw_key("fake-machine-uid");
  const std::string sealed = t->sealer.encrypt_str_or_original("s3cret", 128);
  ASSERT_TRUE(sealed.starts_with("00"));
  // Six bytes of text plus the fixed 41 make a blob of 47 bytes.
  EXPECT_EQ(base64_decode(sealed.substr(2))->size(), 6u + 41u);
  EXPECT_EQ(opened_raw(sealed, key), "s3cret");
  EXPECT_NE(t->sealer.encrypt_str_or_original("s3cret", 128), sealed) << "fresh nonce per seal";

  // Identifier material longer than the key uses its first 32 bytes.
  TestContext longer;
  // Must come before this context seals anything, because the identifier is cached once it is
  // known.
  longer.fakes.machine->set(std::string(40, 'm'));
  EXPECT_EQ(opened_raw(longer->sealer.encrypt_str_or_original("x", 128), raw_key(std::string(32, 'm'))), "x");
}

TEST(SealedSecrets, OpensCurrentAndLegacyBlobs) {
  TestContext t;
  const auto key = raw_key("fake-machine-uid");
  struct Case {
    std::string stored;
    Opened expected;
  } cases[] = {
      {seal_raw("current", key, false), {"current", true, false}},
      {seal_raw("legacy", key, true), {"legacy", true, false}},
      {seal_raw("", key, false), {"", true, false}},  // 41-byte blob
      {seal_raw("bad \xff utf8", key, false), {"bad \xef\xbf\xbd utf8", true, false}},
      {"", {"", false, false}},
      {"plain", {"plain", false, true}},
      {"00" + base64_encode(std::string(15, 'x')), {"00" + base64_encode(std::string(15, 'x')), false, true}},
      // Looks sealed but does not open (another machine's key): kept, not stored again.
      {seal_raw("other", raw_key("another machine"), false), {"", false, false}},
      {"00" + base64_encode(std::string(15, 'x')) + " ", {"", false, true}},  // not strict Base64
  };
  // Fifteen bytes are one short of the authenticator alone, so such a string is taken as plain
  // text that still needs storing. The byte \xff is not valid UTF-8 and comes back as the three
  // bytes of the replacement character.
  for (auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Some rows that do not open leave the expected text empty as shorthand for "returned
    // unchanged", which is filled in here. The last condition spares the row whose stored string
    // really is empty.
    if (c.expected.text.empty() && !c.expected.decrypted && !c.stored.empty()) c.expected.text = c.stored;
    const auto got = t->sealer.decrypt_str_or_original(c.stored);
    EXPECT_EQ(got.text, c.expected.text);
    EXPECT_EQ(got.decrypted, c.expected.decrypted);
    EXPECT_EQ(got.should_store, c.expected.should_store);
  }
}

TEST(SealedSecrets, LimitsAndDuplicates) {
  TestContext t;
  log::LogCapture capture;
  auto& sealer = t->sealer;
  EXPECT_EQ(sealer.encrypt_str_or_original("", 128), "");
  EXPECT_EQ(sealer.encrypt_str_or_original("", 0), "");
  // The limit is inclusive: 128 characters are sealed, 129 are refused with an empty result. A
  // caller that gets "" for a non-empty text must read it as a refusal.
  EXPECT_NE(sealer.encrypt_str_or_original(std::string(128, 'a'), 128), "");
  EXPECT_EQ(sealer.encrypt_str_or_original(std::string(129, 'a'), 128), "");
  std::string wide;
  for (int i = 0; i < 100; ++i)
    wide += "\xe2\x82\xac";  // 100 characters, 300 bytes
  // The limit counts characters, not bytes, so these 300 bytes pass a limit of 128.
  const auto sealed_wide = sealer.encrypt_str_or_original(wide, 128);
  EXPECT_EQ(sealer.decrypt_str_or_original(sealed_wide).text, wide);
  // Even the refusal of the 129 characters is silent.
  EXPECT_TRUE(capture.messages().empty());

  // The sealed text has 458 characters: 341 bytes give 456 in Base64, plus the prefix. It still
  // comes back unchanged, so the check for sealed input has to come before the length limit.
  EXPECT_EQ(sealer.encrypt_str_or_original(sealed_wide, 128), sealed_wide);
  EXPECT_EQ(capture.count_exact(log::Level::Error, "Duplicate encryption!"), 1u);

  // "00" + 15 bytes does not look sealed, so it is sealed like any text.
  const std::string short_blob = "00" + base64_encode(std::string(15, 'x'));
  const auto sealed_short = sealer.encrypt_str_or_original(short_blob, 128);
  EXPECT_NE(sealed_short, short_blob);
  EXPECT_EQ(sealer.decrypt_str_or_original(sealed_short).text, short_blob);
}

TEST(SealedSecrets, MachineIdentifierWarmUpRetries) {
  struct Case {
    const char* user;
    int attempts;
  } cases[] = {{"root", 16}, {"tester", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    TestContext t;
    t.fakes.users->user_name = c.user;
    t.fakes.machine->set(fail(ErrorKind::NotFound, "no uid"));
    log::LogCapture capture;
    const auto material = t->sealer.get_machine_key_material();
    // At 50 ms each, the fake clock is asked for 800 ms in all for root and 400 ms for the other
    // user.
    EXPECT_EQ(t.fakes.clock->sleeps(), c.attempts) << "50 ms after every failed attempt";
    // Attempts are numbered from 0, so the last one is #15 or #7.
    EXPECT_EQ(capture.count("Failed to get machine uid in macOS retry #"),
              static_cast<std::size_t>(c.attempts));
    EXPECT_TRUE(capture.contains("Failed to get machine uid in macOS retry #0: no uid"));
    EXPECT_EQ(capture.count("Failed to get machine uid: no uid"), 1u);
    // The public key of the signing key pair stands in.
    EXPECT_EQ(std::vector<std::uint8_t>(material.span().begin(), material.span().end()),
              t->config.get_key_pair().public_key);

    // With the call above this makes 41 failed lookups, yet the line count stops at 30. The second
    // user reaches 30 as well, so the count starts anew with each context.
    for (int i = 0; i < 40; ++i)
      t->sealer.get_machine_key_material();
    EXPECT_EQ(capture.count("Failed to get machine uid: no uid"), 30u) << "at most 30 lines per process";
  }
}

TEST(SealedSecrets, ValueSealedWithoutIdentifierOpensLaterWithSecondKey) {
  TestContext t;
  t.fakes.machine->set(fail(ErrorKind::NotFound, "not yet"));
  // With no identifier to be had, this is sealed under the public key of the key pair.
  const std::string sealed = t->sealer.encrypt_str_or_original("pin", 128);
  ASSERT_FALSE(sealed.empty());
  t.restart();  // the key pair reaches the file from its background thread, which the restart joins

  t.fakes.machine->set(std::string("fake-machine-uid"));
  // The identifier is known by now but is not the key used for sealing. The value opens only
  // because the public key is tried as well, and that key had to survive the restart.
  const auto opened = t->sealer.decrypt_str_or_original(sealed);
  EXPECT_TRUE(opened.decrypted);
  EXPECT_EQ(opened.text, "pin");
  // The identifier is cached once known: new seals use it.
  EXPECT_EQ(opened_raw(t->sealer.encrypt_str_or_original("x", 128), raw_key("fake-machine-uid")), "x");
}

}  // namespace
}  // namespace vmk_common::password_security
