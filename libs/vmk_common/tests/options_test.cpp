/*
 * Runs the config stores of a TestContext against real files and checks what they read, what they
 * write and when they skip a write. Some tests drive the stores through their setters and watch
 * the file's inode and text; others pass TOML text through parse_record_text and record_from_toml
 * into a bare record. Defaults, overrides and builtin values are put into Settings, which the
 * option lookups consult beside the stored map. The steps of a test mostly share one context, so
 * their order matters: later expectations build on what earlier steps left in memory and on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vmk_common/config/record_file.hpp"
#include "vmk_common/config/record_toml.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common::config {
namespace {

using testing::TestContext;

// Every store renames a new file into place, so the inode tells whether a write happened.
class WriteCounter {
 public:
  // The baseline is taken here, so a counter must be built after any setup write that should not
  // count.
  explicit WriteCounter(std::filesystem::path path) : path_(std::move(path)), last_(inode()) {}
  // Compares with the inode seen by the previous call and then moves the baseline, so a call also
  // swallows the writes made so far. Several writes between two calls show up as a single true.
  bool wrote() {
    const ino_t now = inode();
    const bool changed = now != last_;
    last_ = now;
    return changed;
  }

 private:
  // A missing file gives 0, so the write that first creates the file counts as a change.
  ino_t inode() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Must stay declared before last_: members are initialized in declaration order, and the
  // initializer of last_ calls inode(), which reads this path.
  std::filesystem::path path_;
  ino_t last_;
};

// The table runs in order on one store, and many rows depend on the row before: the second "mine"
// is a no-op only because the first one stored it.
TEST(Options, LookupAndStorabilityTable) {
  TestContext t;
  auto& s = t->settings;
  s.default_settings.set("d", "def");
  s.override_settings.set("o", "forced");
  // This key has both an empty override and a non-empty default. If an empty override were taken
  // as absent, the read would give "def".
  s.override_settings.set("empty-o", "");
  s.default_settings.set("empty-o", "def");
  auto& c2 = t->config2;
  WriteCounter writes(t->paths.get_config_file_path("2"));

  struct Step {
    const char* key;
    std::optional<const char*> set;  // nothing: only read
    const char* reads;
    bool writes;
    std::optional<const char*> stored;  // value in the stored map afterwards; nothing: absent
  } steps[] = {
      {"d", std::nullopt, "def", false, std::nullopt},
      {"d", "mine", "mine", true, "mine"},      // stored over default
      {"d", "mine", "mine", false, "mine"},     // same value: no write
      {"d", "def", "def", true, std::nullopt},  // back to the default: removed
      {"d", "def", "def", false, std::nullopt},
      {"o", "try", "forced", false, std::nullopt},         // override blocks
      {"empty-o", std::nullopt, "", false, std::nullopt},  // an empty override still wins
      {"x", "v", "v", true, "v"},
      {"x", "", "", true, std::nullopt},   // empty value removes
      {"x", "", "", false, std::nullopt},  // nothing to remove: no write
      {"absent", std::nullopt, "", false, std::nullopt},
  };
  // wrote() is asked once in each step, read-only steps included, so an unexpected write is blamed
  // on the step that made it.
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.key) + " <- " + (step.set ? *step.set : "(read)"));
    if (step.set) c2.set_option(step.key, *step.set);
    EXPECT_EQ(c2.get_option(step.key), step.reads);
    EXPECT_EQ(writes.wrote(), step.writes);
    // The map is copied into a local, so the iterator from find and the one from end() belong to
    // the same object.
    const auto stored = c2.get_config2().options;
    const auto it = stored.find(step.key);
    if (step.stored) {
      ASSERT_NE(it, stored.end());
      EXPECT_EQ(it->second, *step.stored);
    } else {
      EXPECT_EQ(it, stored.end());
    }
  }

  // A stored value for a key that became overridden is removed by the next set, with one write.
  c2.write([&](Config2& c) { c.options["o"] = "old"; });
  // The lambda above put "o" straight into the map, without the check by which set_option refused
  // it in the table.
  c2.set_option("o", "again");
  EXPECT_TRUE(writes.wrote());
  EXPECT_EQ(c2.get_config2().options.count("o"), 0u);

  // set_options keeps empty values, drops omitted keys and unstorable entries; equal maps write nothing.
  c2.set_option("keep", "1");
  // The result is dropped: the call only moves the baseline past the write that stored "keep".
  writes.wrote();
  // "d" equals its default and "o" is overridden, so neither is storable, and "keep" goes because
  // the new map lacks it. Of the four entries "e" and "n" remain.
  c2.set_options({{"e", ""}, {"d", "def"}, {"o", "x"}, {"n", "2"}});
  EXPECT_TRUE(writes.wrote());
  EXPECT_EQ(c2.get_config2().options, (OptionMap{{"e", ""}, {"n", "2"}}));
  c2.set_options({{"e", ""}, {"n", "2"}});
  EXPECT_FALSE(writes.wrote());

  // The merged view: override over stored over default, empty values included.
  const auto all = c2.get_options();
  // Only "e" and "n" are stored by now, so "o" and "empty-o" come from the overrides and "d" from
  // the defaults.
  EXPECT_EQ(all.at("o"), "forced");
  EXPECT_EQ(all.at("empty-o"), "");
  EXPECT_EQ(all.at("d"), "def");
  EXPECT_EQ(all.at("e"), "");
  EXPECT_EQ(all.at("n"), "2");

  // The stored map survives a restart.
  t.restart();
  // The store is reached through t again, since c2 was bound before the restart.
  EXPECT_EQ(t->config2.get_option("n"), "2");
}

TEST(Options, SetConfig2AndUiCache) {
  TestContext t;
  WriteCounter writes(t->paths.get_config_file_path("2"));
  auto record = t->config2.get_config2();
  // The return value says whether the record changed; handing back the record just read is not a
  // change.
  EXPECT_FALSE(t->config2.set_config2(record));
  EXPECT_FALSE(writes.wrote());
  // A proxy entry whose fields are all defaults still differs from no entry at all, so this has to
  // be written.
  record.socks = Socks5Server{};
  EXPECT_TRUE(t->config2.set_config2(record));
  EXPECT_TRUE(writes.wrote());

  t->config2.set_option("api-server", "https://first");
  // This lookup is the first use and fixes the cached value. Without it, the access below would be
  // the first use and would see the second value.
  EXPECT_EQ(t->ui_options.ui_options_cache_lookup("api-server"), "https://first");
  t->config2.set_option("api-server", "https://second");
  EXPECT_EQ(t->ui_options.ui_options_cache_access("api-server"), "https://first") << "frozen at first use";
  EXPECT_EQ(t->ui_options.ui_options_cache_lookup("missing"), "");
}

// The readers compare exactly: is_register_device is true for "N" and the two disable readers for
// "Y". The lower-case letters, "No" and an absent key give false in all three.
TEST(Options, BuiltinReadersAndPresetPassword) {
  struct Case {
    std::optional<const char*> value;
    bool register_device;
    bool disabled;
  } cases[] = {{"N", true, false}, {"n", false, false}, {"No", false, false},
               {"Y", false, true}, {"y", false, false}, {std::nullopt, false, false}};
  for (const auto& c : cases) {
    Settings s;
    if (c.value) {
      s.builtin_settings.set("register-device", *c.value);
      s.builtin_settings.set("disable-change-permanent-password", *c.value);
      s.builtin_settings.set("disable-unlock-pin", *c.value);
    }
    EXPECT_EQ(is_register_device(s), c.register_device) << c.value.value_or("absent");
    EXPECT_EQ(is_disable_change_permanent_password(s), c.disabled);
    EXPECT_EQ(is_disable_unlock_pin(s), c.disabled);
  }
  Settings s;
  s.hard_settings.set("password", "preset");
  // Only the password is preset, so the second half of the pair, the salt, is empty.
  EXPECT_EQ(get_preset_password(s), (std::pair<std::string, std::string>{"preset", ""}));
}

// A field of the wrong type or out of range falls back to its default while the rest of the record
// still loads. A table of strings is taken whole or not at all: b = 1 also costs options its good
// entry a.
TEST(Config2File, TolerantReading) {
  struct Case {
    const char* toml;
    std::function<void(const Config2&)> check;
  } cases[] = {
      {"nat_type = 'x'\nserial = 3\n",
       [](const Config2& c) {
         EXPECT_EQ(c.nat_type, 0);
         EXPECT_EQ(c.serial, 3);
       }},
      {"nat_type = 2147483648\nserial = -2147483649\nrendezvous_server = 'r'\n",
       [](const Config2& c) {
         // 2147483648 is one above INT32_MAX and -2147483649 one below INT32_MIN. Both are dropped
         // rather than wrapped or clamped, and the string after them still loads.
         EXPECT_EQ(c.nat_type, 0);
         EXPECT_EQ(c.serial, 0);
         EXPECT_EQ(c.rendezvous_server, "r");
       }},
      {"nat_type = 2\nserial = -2147483648\n",
       [](const Config2& c) {
         EXPECT_EQ(c.nat_type, 2);
         // The lowest value that fits is kept, so the range check includes its lower end.
         EXPECT_EQ(c.serial, INT32_MIN);
       }},
      {"options = { a = 'x', b = 1 }\nunlock_pin = ''\n",
       [](const Config2& c) { EXPECT_TRUE(c.options.empty()); }},
      {"socks = { proxy = 'p', username = 5, other = 1 }\n",
       [](const Config2& c) {
         // The table form goes by name: the numeric username is read as empty, the absent password
         // stays empty and the unknown key is ignored.
         EXPECT_EQ(c.socks, (Socks5Server{"p", "", ""}));
       }},
      {"socks = ['p', 'u']\n",
       [](const Config2& c) {
         // The array form fills the fields by position, and a missing third entry leaves the
         // password empty.
         EXPECT_EQ(c.socks, (Socks5Server{"p", "u", ""}));
       }},
      {"trusted_devices = 1\n",
       [](const Config2& c) {
         EXPECT_EQ(c.trusted_devices, "");
         EXPECT_FALSE(c.socks);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    Config2 record;
    // The parse result is dereferenced unchecked because every text in the table is valid TOML;
    // the step under test is the one from parsed table to record.
    ASSERT_TRUE(record_from_toml(*parse_record_text(c.toml), record));
    c.check(record);
  }
  // Here the record fails as a whole, even with a good options table beside the bad value. A
  // scalar is neither of the two accepted forms, and four array entries are one more than the
  // struct has fields.
  for (const char* bad : {"socks = 'abc'\noptions = { a = 'b' }\n", "socks = 1\n", "socks = true\n",
                          "socks = ['a', 'b', 'c', 'd']\n"}) {
    Config2 record;
    EXPECT_FALSE(record_from_toml(*parse_record_text(bad), record)) << bad;
  }

  // The whole file then loads as defaults, with the load failure logged.
  TestContext t;
  const auto path = t->paths.get_config_file_path("2");
  // The context already exists, so this relies on the store loading its file at the first access
  // and not at construction.
  testing::write_file(path, "socks = 'abc'\noptions = { a = 'b' }\n");
  log::LogCapture capture;
  // The options table is valid by itself but is lost too: after a failed load the store holds
  // plain defaults, not the part that could be read.
  EXPECT_EQ(t->config2.get_config2(), Config2{});
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Failed to load config '" + path.native() + "': Bad TOML data"});
}

TEST(Config2File, SecretsAreSealedAndKeptStable) {
  TestContext t;
  const auto path = t->paths.get_config_file_path("2");
  testing::write_file(path, "unlock_pin = '1234'\n");
  // This read returns the PIN in clear and also makes the store rewrite the file with the sealed
  // form, which the checks below find on disk.
  EXPECT_EQ(t->config2.get_config2().unlock_pin, "1234");
  // Reads the disk on every call, so it shows the file and not the store's memory. Keys may be
  // dotted paths such as "socks.password"; a missing or non-string value comes back empty.
  const auto file_value = [&](const char* key) {
    return parse_record_text(testing::read_file(path))->at_path(key).value_or<std::string>("");
  };
  const std::string sealed_pin = file_value("unlock_pin");
  EXPECT_TRUE(sealed_pin.starts_with("00"));
  EXPECT_EQ(t->sealer.decrypt_str_or_original(sealed_pin).text, "1234");
  // Without a proxy the section is left out of the file, not written empty.
  EXPECT_EQ(testing::read_file(path).find("[socks]"), std::string::npos);

  // A proxy stored over a file without one is sealed afresh; unchanged secrets keep their sealed text.
  t->config2.write([&](Config2& c) {
    c.socks = Socks5Server{"host:1080", "user", "pass"};
    t->config2.store_config2(c);
  });
  const std::string sealed_pass = file_value("socks.password");
  EXPECT_EQ(t->sealer.decrypt_str_or_original(sealed_pass).text, "pass");
  // Of the proxy's fields the password is sealed, while the user name stays readable.
  EXPECT_EQ(file_value("socks.username"), "user");
  t->config2.set_option("k", "v");
  // Every seal takes a fresh nonce, so sealing "pass" again would give another string. Equal text
  // therefore proves that the old sealed value was carried over.
  EXPECT_EQ(file_value("socks.password"), sealed_pass);
  EXPECT_EQ(file_value("unlock_pin"), sealed_pin);

  t.restart();
  EXPECT_EQ(t->config2.get_config2().socks, (Socks5Server{"host:1080", "user", "pass"}));
  EXPECT_EQ(file_value("unlock_pin"), sealed_pin) << "nothing in clear, so no store at start";
}

// A store keeps the file's sealed PIN when it opens to the PIN in memory, so which sealing it writes
// shows whether it read the file: another writer puts a second sealing of the same PIN (same length)
// in place of ours. The store reads the file unless it has the stamp our last load or store left.
TEST(Config2File, StoreReadsTheFileUnlessItIsAsWeLeftIt) {
  // The first kind overwrites the file and puts its times back, so inode, size and modification
  // time all match. Each of the others changes one thing the stamp must notice: the nanoseconds,
  // the inode, or the length.
  enum class Edit { InPlaceStampKept, InPlaceOtherNanosecond, ReplacedSameSizeAndTime, InPlaceLonger };
  struct Case {
    const char* name;
    bool after_store;  // our last access was a store (else the first load)
    Edit edit;
    bool read;
  } cases[] = {
      {"after load, stamp kept", false, Edit::InPlaceStampKept, false},
      {"after store, stamp kept", true, Edit::InPlaceStampKept, false},
      {"after load, other nanosecond", false, Edit::InPlaceOtherNanosecond, true},
      {"after store, other nanosecond", true, Edit::InPlaceOtherNanosecond, true},
      {"after load, replaced", false, Edit::ReplacedSameSizeAndTime, true},
      {"after store, replaced", true, Edit::ReplacedSameSizeAndTime, true},
      {"after store, longer", true, Edit::InPlaceLonger, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per case keeps the stamp and the loaded record of one case out of the next.
    TestContext t;
    const auto path = t->paths.get_config_file_path("2");
    // The nonces make the two sealings differ, while the equal plain text gives them equal length.
    // That lets one replace the other without changing the file size.
    const std::string ours = t->sealer.encrypt_str_or_original("1234", 128);
    const std::string theirs = t->sealer.encrypt_str_or_original("1234", 128);
    ASSERT_NE(ours, theirs);
    ASSERT_EQ(ours.size(), theirs.size());
    testing::write_file(path, "unlock_pin = '" + ours + "'\n\n[options]\na = 'b'\n");
    ASSERT_EQ(t->config2.get_config2().unlock_pin, "1234");
    // After this the remembered stamp comes from a store and no longer from the first load.
    if (c.after_store) t->config2.set_option("x", "1");
    const auto file_pin = [&] {
      return parse_record_text(testing::read_file(path))->at_path("unlock_pin").value_or<std::string>("");
    };
    // Guards the setup: had the load or the store sealed the PIN anew, the replacement below would
    // not find our text.
    ASSERT_EQ(file_pin(), ours);

    std::string text = testing::read_file(path);
    text.replace(text.find(ours), ours.size(), theirs);
    if (c.edit == Edit::InPlaceLonger) text += "\n";
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // utimensat expects the access time first and the modification time second. Both are saved
    // before the edit because writing the file changes them.
    timespec times[2] = {before.st_atim, before.st_mtim};
    // Flipping the lowest bit moves the time by one nanosecond and keeps it in range: 999999999
    // becomes 999999998, and 0 becomes 1.
    if (c.edit == Edit::InPlaceOtherNanosecond) times[1].tv_nsec ^= 1;
    // The replacement is built in the same directory, because rename works only within one file
    // system. The times can be set before it, as a rename leaves the modification time alone.
    const auto target = c.edit == Edit::ReplacedSameSizeAndTime ? path.native() + ".new" : path.native();
    testing::write_file(target, text);
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    if (c.edit == Edit::ReplacedSameSizeAndTime) {
      ASSERT_EQ(::rename(target.c_str(), path.c_str()), 0);
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A file system with coarser times cannot show a one-nanosecond step. The skip returns from
    // the whole test, so the remaining cases are not run either.
    if (after.st_mtim.tv_nsec != times[1].tv_nsec) GTEST_SKIP() << "the file system keeps no nanoseconds";
    // Confirms that the edit did what its name says: the inode changes exactly when the file was
    // replaced.
    ASSERT_EQ(after.st_ino == before.st_ino, c.edit != Edit::ReplacedSameSizeAndTime);

    // Any storable change will do here; it forces a store, and the PIN in the new file tells which
    // sealing was kept.
    t->config2.set_option("k", "v");
    EXPECT_EQ(file_pin(), c.read ? theirs : ours);
    EXPECT_EQ(t->config2.get_config2().unlock_pin, "1234");
  }
}

TEST(LocalConfigFile, ReadingAndLocalOptions) {
  struct Case {
    const char* toml;
    std::function<void(const LocalConfig&)> check;
  } cases[] = {
      {"size = [1, 2, 3]\nremote_id = 'r'\nfav = ['a']\n",
       [](const LocalConfig& c) {
         // Three numbers do not fill the four slots, so the array stays all zero and is not filled
         // in part.
         EXPECT_EQ(c.size, (std::array<std::int32_t, 4>{}));
         EXPECT_EQ(c.remote_id, "r");
         EXPECT_EQ(c.fav, std::vector<std::string>{"a"});
       }},
      {"remote_id = 5\nsize = [1, 2, 3, 4]\n",
       [](const LocalConfig& c) {
         EXPECT_EQ(c.remote_id, "");
         EXPECT_EQ(c.size, (std::array<std::int32_t, 4>{1, 2, 3, 4}));
       }},
      {"fav = ['a', 1]\nui_flutter = { k = 'v' }\nextra = 1\n",
       [](const LocalConfig& c) {
         // One entry that is not a string drops the whole list, while the unknown key is ignored.
         EXPECT_TRUE(c.fav.empty());
         EXPECT_EQ(c.ui_flutter.at("k"), "v");
       }},
      {"size = [1, 2, 3, 4294967296]\n",
       [](const LocalConfig& c) { EXPECT_EQ(c.size, (std::array<std::int32_t, 4>{})); }},
  };
  // In the last row 4294967296 does not fit 32 bits, which voids the array as a whole: the good 1,
  // 2 and 3 are not kept either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    LocalConfig record;
    ASSERT_TRUE(record_from_toml(*parse_record_text(c.toml), record));
    c.check(record);
  }

  TestContext t;
  const auto path = t->paths.get_config_file_path("_local");
  // TOML forbids defining a key twice, so this text fails in the parser, before any record is
  // filled.
  testing::write_file(path, "remote_id = 'a'\nremote_id = 'b'\n");
  {
    log::LogCapture capture;
    EXPECT_EQ(t->local_config.read([](const LocalConfig& c) { return c; }), LocalConfig{});
    EXPECT_EQ(capture.count("Bad TOML data"), 1u);
  }

  t->settings.default_local_settings.set("lang", "fr");
  t->settings.override_local_settings.set("theme", "dark");
  auto& local = t->local_config;
  // Built after the broken file was written and read, so the baseline is that file's inode.
  WriteCounter writes(path);
  EXPECT_EQ(local.get_local_option("lang"), "fr");
  local.set_local_option("lang", "default");
  // "default" is stored as a marker that reads as empty, and it hides the default "fr".
  EXPECT_EQ(local.get_local_option("lang"), "");
  EXPECT_TRUE(writes.wrote());
  local.set_local_option("lang", "default");
  EXPECT_TRUE(writes.wrote()) << "written on every call";
  local.set_local_option("lang", "");
  // The empty value removed the stored marker, so the default shows again.
  EXPECT_EQ(local.get_local_option("lang"), "fr");
  EXPECT_TRUE(writes.wrote());
  // The key is overridden, so the value is neither stored nor written.
  local.set_local_option("theme", "light");
  EXPECT_EQ(local.get_local_option("theme"), "dark");
  EXPECT_FALSE(writes.wrote());
  local.set_local_option("k", "v");
  local.set_local_option("k", "v");
  EXPECT_TRUE(writes.wrote());
  EXPECT_FALSE(writes.wrote());

  // "default" equal to the default value: not storable, the stored value goes.
  t->settings.default_local_settings.set("lang", "default");
  // Another value is stored first, so the zero count below comes from a removal.
  local.set_local_option("lang", "x");
  local.set_local_option("lang", "default");
  // Looks into the stored map itself, since get_local_option would mix in the default.
  EXPECT_EQ(local.read([](const LocalConfig& c) { return c.options.count("lang"); }), 0u);
  // Only the owner may read and write the file; the stores above have replaced the one this test
  // wrote itself.
  EXPECT_EQ(testing::file_mode(path), 0600u);
}

}  // namespace
}  // namespace vmk_common::config
