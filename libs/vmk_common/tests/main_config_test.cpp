/*
 * Tests the main configuration record from its text on disk up to the calls that read and change
 * it: exact layout, tolerance for odd values, repairs on first use, generated IDs and key pairs,
 * and the stored form of the password. Tests prepare the file or the fake network and host, call
 * the context's config object, then look at the file to see what was stored. Prepared content must
 * be in place before the first config call, which loads and repairs it. Restarting the context
 * makes later reads come from the file.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "vmk_common/base64.hpp"
#include "vmk_common/config/record_file.hpp"
#include "vmk_common/config/record_toml.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common::config {

// GoogleTest finds this through the argument's namespace, so it must stay in vmk_common::config
// and outside the unnamed namespace below. Without it, a failed comparison would print the record
// as raw bytes.
void PrintTo(const Config& c, std::ostream* os) {
  *os << debug_string(c);
}

namespace {

using platform::FakeNetworkInterfaces;
using testing::TestContext;

std::filesystem::path main_file(TestContext& t) {
  return t->paths.get_config_file_path("");
}

// Serves to tell whether a store took place: the same number before and after a call means that no
// new file was put in place. A missing file gives 0.
ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string enc_id_of(const std::filesystem::path& p) {
  auto table = parse_record_text(testing::read_file(p));
  return table ? table->at_path("enc_id").value_or<std::string>("") : "";
}

// The default address leads to the ID 36914261 that several tests expect; the table of hardware
// addresses further down covers how it comes about.
void give_mac(TestContext& t, std::vector<std::uint8_t> mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}) {
  t.fakes.network->list = std::vector{FakeNetworkInterfaces::link("en0", std::move(mac))};
}

// The ID goes to disk sealed under enc_id, with no clear id key, so the expected text takes the
// sealed value from the file and the record read back has both. The flags follow map order: k2
// comes before "key one", as '2' sorts before 'e', and the key with a blank is quoted.
TEST(MainConfig, StoresExactKeysInOrderAndReadsThemBack) {
  TestContext t;
  give_mac(t);
  Config c;
  c.id = "123";
  c.salt = "salty";
  c.key_confirmed = true;
  c.keys_confirmed = {{"key one", true}, {"k2", false}};
  ASSERT_TRUE(t->config.set_config(c));

  const auto text = testing::read_file(main_file(t));
  const std::string enc_id = enc_id_of(main_file(t));
  ASSERT_TRUE(enc_id.starts_with("00"));
  EXPECT_EQ(text, "enc_id = '" + enc_id +
                      "'\n"
                      "password = ''\n"
                      "salt = 'salty'\n"
                      "key_pair = [\n"
                      "    [],\n"
                      "    [],\n"
                      "]\n"
                      "key_confirmed = true\n"
                      "\n"
                      "[keys_confirmed]\n"
                      "k2 = false\n"
                      "\"key one\" = true\n");
  EXPECT_EQ(testing::file_mode(main_file(t)), 0600u);

  t.restart();
  c.enc_id = enc_id;
  EXPECT_EQ(t->config.get_config(), c);
}

// A value of the wrong type costs just its own field, which keeps its default, while the other
// fields are still read and the call still succeeds. A collection is taken whole or not at all:
// one text value among the flags discards the valid a = true as well.
TEST(MainConfig, ToleratesMissingUnknownAndWrongTypedKeys) {
  struct Case {
    const char* toml;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"key_pair = 'abc'\nsalt = 's'\n",
       [](const Config& c) {
         EXPECT_TRUE(c.key_pair.empty());
         EXPECT_EQ(c.salt, "s");
       }},
      {"key_confirmed = 1\n", [](const Config& c) { EXPECT_FALSE(c.key_confirmed); }},
      {"keys_confirmed = { a = true, b = 'x' }\n",
       [](const Config& c) { EXPECT_TRUE(c.keys_confirmed.empty()); }},
      {"keys_confirmed = { a = true }\nfuture = [1, 2]\n",
       [](const Config& c) {
         EXPECT_EQ(c.keys_confirmed, (std::map<std::string, bool>{{"a", true}}));
       }},
      {"key_pair = [[1, 2], [3]]\n",
       [](const Config& c) { EXPECT_TRUE(c.key_pair.empty()); }},  // wrong sizes
      {"key_pair = [[256], [3]]\n", [](const Config& c) { EXPECT_TRUE(c.key_pair.empty()); }},
      {"salt = 7\npassword = true\n",
       [](const Config& c) {
         EXPECT_EQ(c.salt, "");
         EXPECT_EQ(c.password, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto table = parse_record_text(c.toml);
    ASSERT_TRUE(table);
    Config record;
    EXPECT_TRUE(record_from_toml(*table, record));
    c.check(record);
  }

  // A well-formed pair survives the round trip.
  Config with_pair;
  // 64 and 32 bytes are the sizes libsodium uses for an Ed25519 secret and public key. The byte
  // set to 255 tests the top of the byte range on its way through the text.
  with_pair.key_pair.secret_key = SecretBytes(64);
  with_pair.key_pair.public_key.assign(32, 7);
  with_pair.key_pair.secret_key.data()[0] = 255;
  Config back;
  ASSERT_TRUE(record_from_toml(*parse_record_text(record_to_toml(with_pair)), back));
  EXPECT_EQ(back.key_pair, with_pair.key_pair);
}

// The first two blocks set no hardware address, so no new ID could be generated there and the
// expected one can come from the file alone.
TEST(MainConfig, StartUpRepairs) {
  // File with a sealed ID only: opened, nothing stored.
  {
    TestContext t;
    const std::string sealed = t->sealer.encrypt_str_or_original("777", 128);
    testing::write_file(main_file(t), "enc_id = '" + sealed + "'\n");
    const ino_t before = inode(main_file(t));
    EXPECT_EQ(t->config.get_id(), "777");
    EXPECT_EQ(inode(main_file(t)), before);
  }
  // ID in clear: moved into enc_id on the first start.
  {
    TestContext t;
    testing::write_file(main_file(t), "id = '123456789'\n");
    EXPECT_EQ(t->config.get_id(), "123456789");
    const auto text = testing::read_file(main_file(t));
    // The searched text is also the tail of an enc_id entry, so this rules out the clear ID having
    // been moved there unsealed.
    EXPECT_EQ(text.find("id = '123456789'"), std::string::npos);
    EXPECT_EQ(t->sealer.decrypt_str_or_original(enc_id_of(main_file(t))).text, "123456789");
  }
  // enc_id that does not open, a sealed text in "id", a missing file, a broken file: a new ID is generated.
  for (const char* content :
       {"enc_id = '00AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'\n", "id = '@sealed'\n", "", "[[[ not toml"}) {
    SCOPED_TRACE(content);
    TestContext t;
    give_mac(t);
    std::string text = content;
    // The sealed text has to come from this context's own sealer, so the list holds a marker that
    // is replaced here.
    if (text == "id = '@sealed'\n") text = "id = '" + t->sealer.encrypt_str_or_original("1", 128) + "'\n";
    if (!text.empty()) testing::write_file(main_file(t), text);
    log::LogCapture capture;
    EXPECT_EQ(t->config.get_id(), "36914261");
    EXPECT_EQ(capture.count_exact(log::Level::Warn, "ID is invalid, generating new one"), 1u);
    EXPECT_EQ(t->sealer.decrypt_str_or_original(enc_id_of(main_file(t))).text, "36914261");
  }
  // No ID can be generated: three errors, nothing stored.
  {
    TestContext t;
    log::LogCapture capture;
    EXPECT_EQ(t->config.get_id(), "");
    EXPECT_EQ(capture.count_exact(log::Level::Error, "Failed to generate new id"), 3u);
    EXPECT_FALSE(std::filesystem::exists(main_file(t)));
  }
}

TEST(MainConfig, AutoIdFromHardwareAddressOrHostName) {
  // The expected IDs are the last four bytes of the address as a big-endian number, cut to 29
  // bits. From 00:11:22:33:44:55 comes 0x22334455; without the top three bits that is 0x02334455 =
  // 36914261. Four bytes of 0xFF give the maximum, 536870911. The three-byte entry yields no ID.
  struct Mac {
    std::vector<std::vector<std::uint8_t>> macs;
    std::optional<std::string> id;
  } macs[] = {
      {{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, "36914261"},
      {{{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}}, "536870911"},
      {{{0x3A, 0x00, 0x00, 0x00, 0x00, 0x07}}, "7"},
      {{{0, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x00, 0x00, 0x01, 0x02}}, "258"},  // all-zero entries are skipped
      {{{1, 2, 3}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : macs) {
    TestContext t;
    std::vector<platform::InterfaceAddress> list;
    for (const auto& m : c.macs)
      list.push_back(FakeNetworkInterfaces::link("en", m));
    t.fakes.network->list = list;
    EXPECT_EQ(t->config.get_auto_id(), c.id);
  }

  // Just the exact setting "Y" turns the host name into the ID; "y" and "Yes" lead to the hardware
  // address. Blanks become "-", while dots and upper case stay. A name that cannot be fetched, or
  // that is not valid UTF-8, falls back to the hardware address with a warning.
  struct Host {
    const char* setting;
    Result<std::string> name;
    std::string id;
    bool warned;
  } hosts[] = {
      {"Y", std::string("My Mac"), "My-Mac", false},
      {"Y", std::string("Host.Local"), "Host.Local", false},
      {"y", std::string("My Mac"), "36914261", false},
      {"Yes", std::string("My Mac"), "36914261", false},
      {"Y", fail(ErrorKind::Other, "boom"), "36914261", true},
      {"Y", std::string("bad\xff"), "36914261", true},
  };
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.setting);
    TestContext t;
    give_mac(t);
    t.fakes.host->name = c.name;
    t->settings.builtin_settings.set("allow-hostname-as-id", c.setting);
    log::LogCapture capture;
    EXPECT_EQ(t->config.get_auto_id(), c.id);
    EXPECT_EQ(capture.count("Failed to get hostname, \""), c.warned ? 1u : 0u);
    if (!c.name) {
      EXPECT_TRUE(capture.contains("Failed to get hostname, \"boom\", fallback to auto id"));
    }
  }
}

TEST(MainConfig, ConcurrentFirstCallsShareOneKeyPair) {
  TestContext t;
  give_mac(t);
  log::LogCapture capture;
  // Has its full size before the first thread starts, and each thread writes its own element, so
  // the results need no lock. The single "Generated new keypair" record then shows that the pair
  // was made once, not several times with one copy winning.
  std::vector<KeyPair> pairs(8);
  std::vector<std::thread> threads;
  for (auto& p : pairs)
    threads.emplace_back([&] { p = t->config.get_key_pair(); });
  for (auto& th : threads)
    th.join();
  for (const auto& p : pairs)
    EXPECT_EQ(p, pairs[0]);
  ASSERT_TRUE(pairs[0].well_formed());
  EXPECT_EQ(capture.count("Generated new keypair for id: "), 1u);

  // The pair signs, and it reached the file.
  std::uint8_t sig[crypto_sign_BYTES];
  const std::uint8_t msg[] = {1, 2, 3};
  crypto_sign_detached(sig, nullptr, msg, sizeof msg, pairs[0].secret_key.data());
  EXPECT_EQ(crypto_sign_verify_detached(sig, msg, sizeof msg, pairs[0].public_key.data()), 0);
  // Drops the pair held in memory, so the checks below compare with what was stored.
  t.restart();
  EXPECT_EQ(t->config.get_key_pair(), pairs[0]);
  EXPECT_EQ(t->config.get_config().key_pair, pairs[0]);
}

TEST(MainConfig, PasswordStorageAtStore) {
  TestContext t;
  give_mac(t);
  log::LogCapture capture;

  // A clear password is stored sealed; storing again without a change keeps the sealed text.
  auto c = t->config.get_config();
  c.password = "p";
  c.salt = "salt";
  ASSERT_TRUE(t->config.set_config(c));
  // Reads the file anew on each call instead of asking the config object, so it shows the stored
  // form. It dereferences the parse result, so the file must exist and parse.
  const auto password_of = [&] {
    return parse_record_text(testing::read_file(main_file(t)))->at_path("password").value_or<std::string>("");
  };
  const std::string first = password_of();
  EXPECT_EQ(t->sealer.decrypt_str_or_original(first).text, "p");
  t->config.set_id("changed");
  EXPECT_EQ(password_of(), first);

  // Hashed form without salt: cleared with the problem logged.
  c = t->config.get_config();
  // The hashed form is "01" followed by the base64 of an encrypted inner text, which itself begins
  // with "00". The inner part here is too short for a hash, but the missing salt is what gets
  // reported.
  c.password =
      "01" + base64_encode(*t->sealer.symmetric_crypt(std::vector<std::uint8_t>{'0', '0', 'A'}, true));
  c.salt = "";
  // The store itself still succeeds; the password alone is emptied.
  ASSERT_TRUE(t->config.set_config(c));
  EXPECT_TRUE(capture.contains(
      "Clearing invalid permanent password storage before storing config: Permanent password hash storage "
      "requires a non-empty salt"));
  EXPECT_EQ(password_of(), "");

  // A valid hashed form is written unchanged.
  const std::string hashed = "01" + base64_encode(*t->sealer.symmetric_crypt(
                                        [] {
                                          // The inner text is "00" and the base64 of a 32-byte
                                          // hash; the table in the next test shows 31 bytes being
                                          // refused.
                                          const std::string inner =
                                              "00" + base64_encode(std::string(32, 'h'));
                                          return std::vector<std::uint8_t>(inner.begin(), inner.end());
                                        }(),
                                        true));
  c.password = hashed;
  c.salt = "s";
  ASSERT_TRUE(t->config.set_config(c));
  EXPECT_EQ(password_of(), hashed);
  EXPECT_TRUE(decode_hash_storage(t->sealer, hashed));
}

// The function under test changes the record in place and returns a problem text or nothing. On a
// problem it leaves the password as it was; emptying it is part of the store, as the test above
// shows. A prefix alone does not decide the form: "00plain" and "01plain" count as clear passwords
// and pass unchanged, while a sealed text that opens is replaced by its content, "legacy".
TEST(MainConfig, NormalizePasswordStorageTable) {
  TestContext t;
  auto& s = t->sealer;
  const auto envelope = [&](std::string inner) {
    return "01" +
           base64_encode(*s.symmetric_crypt(std::vector<std::uint8_t>(inner.begin(), inner.end()), true));
  };
  const std::string good_inner = "00" + base64_encode(std::string(32, 'h'));
  struct Case {
    std::string password;
    std::string salt;
    std::optional<std::string> problem;
    std::string after;
  } cases[] = {
      {"", "", std::nullopt, ""},
      {"x", "", std::nullopt, "x"},
      {s.encrypt_str_or_original("legacy", 128), "", std::nullopt, "legacy"},
      {"00AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "", "Invalid permanent password encrypted hash storage", ""},
      {"00plain", "", std::nullopt, "00plain"},
      {"01plain", "", std::nullopt, "01plain"},
      {envelope(good_inner), "", "Permanent password hash storage requires a non-empty salt", ""},
      {envelope(good_inner), "s", std::nullopt, ""},
      {envelope("00" + base64_encode(std::string(31, 'h'))), "s",
       "Invalid permanent password encrypted hash storage", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.password);
    Config r;
    r.password = c.password;
    r.salt = c.salt;
    EXPECT_EQ(normalize_password_storage(s, r), c.problem);
    // An empty expected text stands for "unchanged", so the password is then compared with the
    // row's own input.
    EXPECT_EQ(r.password, c.after.empty() ? c.password : c.after);
  }
}

TEST(MainConfig, WholeRecordAccessAndKeyConfirmation) {
  TestContext t;
  give_mac(t);
  log::LogCapture capture;
  EXPECT_EQ(t->config.get_id(), "36914261");
  const auto pair = t->config.get_key_pair();
  t.restart();  // key pair now in the file

  ASSERT_EQ(t->config.get_key_pair(), pair);  // cache filled
  const ino_t stored = inode(main_file(t));
  EXPECT_FALSE(t->config.set_config(t->config.get_config()));
  EXPECT_EQ(inode(main_file(t)), stored) << "identical record writes nothing";

  // Same key pair, another ID: the cache stays.
  auto c = t->config.get_config();
  c.id = "other";
  // Drops earlier messages, so that the count of cache invalidations further down covers the next
  // two stores alone.
  capture.clear();
  EXPECT_TRUE(t->config.set_config(c));
  EXPECT_FALSE(capture.contains("key pair cache invalidated"));

  // Another pair: the cache is emptied and the next read takes the file's pair.
  c.key_pair.secret_key = SecretBytes(64);
  c.key_pair.public_key.assign(32, 1);
  // Writes 32 and 64 bytes straight into the two buffers, so they must be given their sizes first.
  crypto_sign_keypair(c.key_pair.public_key.data(), c.key_pair.secret_key.data());
  EXPECT_TRUE(t->config.set_config(c));
  EXPECT_EQ(capture.count_exact(log::Level::Info, "key pair cache invalidated"), 1u);
  EXPECT_EQ(t->config.get_key_pair(), c.key_pair);

  // A pair of the wrong sizes counts as none.
  auto bad = c;
  // One byte short. The store still reports a change, because the pair that was there is dropped
  // from the record.
  bad.key_pair.public_key.resize(31);
  EXPECT_TRUE(t->config.set_config(bad));
  EXPECT_TRUE(t->config.get_config().key_pair.empty());

  // Key confirmation: turning it off empties the per-key flags; unchanged values write nothing.
  c = t->config.get_config();
  c.key_confirmed = true;
  c.keys_confirmed = {{"k", true}};
  ASSERT_TRUE(t->config.set_config(c));
  t->config.set_key_confirmed(true);
  EXPECT_EQ(t->config.get_config().keys_confirmed.size(), 1u);
  t->config.set_key_confirmed(false);
  EXPECT_FALSE(t->config.get_key_confirmed());
  EXPECT_TRUE(t->config.get_config().keys_confirmed.empty());
  // Taken after the last real change, so the two calls that follow with the current values must
  // leave it as it is.
  const ino_t after = inode(main_file(t));
  t->config.set_key_confirmed(false);
  t->config.set_id(t->config.get_id());
  EXPECT_EQ(inode(main_file(t)), after);
}

}  // namespace
}  // namespace vmk_common::config
