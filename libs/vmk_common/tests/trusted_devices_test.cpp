/*
 * Tests the settings kept in Config2 that have rules of their own: the trusted-device list, the
 * SOCKS proxy and the unlock pin. Devices travel as JSON that is sealed into one Config2 field,
 * with a cache in front, so the tests read that field directly or restart the context to tell
 * stored state from cached state. The proxy and pin tests set Config2 against the override,
 * default and builtin settings maps. Two threaded tests check the order in which the proxy
 * functions take the locks, using /proc to see when a thread is waiting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "vmk_common/config/socks.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common::config {
namespace {

using testing::TestContext;

// Takes the time from the fake clock, so entry times can be placed to the millisecond around the
// expiry limit.
std::int64_t now_ms(TestContext& t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.fakes.clock->system_now().time_since_epoch())
      .count();
}

// Opens the sealed field straight from Config2, past the device list's cache. The decrypted flag
// has to be checked because text that cannot be opened may come back as it was.
std::string stored_json(TestContext& t) {
  const auto sealed = t->config2.get_config2().trusted_devices;
  const auto opened = t->sealer.decrypt_str_or_original(sealed);
  EXPECT_TRUE(opened.decrypted) << sealed;
  return opened.text;
}

TEST(TrustedDevices, ExactJsonAndReaderRules) {
  const std::vector<TrustedDevice> sample = {{{1, 255}, 1700000000000, "123", "Ann's \"Mac\"\n", "Mac OS"},
                                             {{}, -5, "", "\x01", "Linux"}};
  const std::string json = trusted_devices_to_json(sample).value();
  EXPECT_EQ(
      json,
      R"([{"hwid":[1,255],"time":1700000000000,"id":"123","name":"Ann's \"Mac\"\n","platform":"Mac OS"},)"
      R"({"hwid":[],"time":-5,"id":"","name":"\u0001","platform":"Linux"}])");
  EXPECT_EQ(trusted_devices_from_json(json), sample);
  EXPECT_EQ(trusted_devices_to_json({}), "[]");
  // The byte 0xff never occurs in UTF-8, so this name has no JSON form and the conversion gives no
  // value.
  EXPECT_FALSE(trusted_devices_to_json({{{}, 0, "bad\xff", "", ""}}));

  const TrustedDevice one{{97, 98}, 7, "i", "n", "p"};
  // A device may be an object with its members in any order, or an array in the order hwid, time,
  // id, name, platform. The hwid may be a string, whose bytes are taken: "ab" is 97, 98. One bad
  // entry refuses the whole list; 9223372036854775808, for instance, is one more than a signed
  // 64-bit time can hold.
  struct Case {
    const char* json;
    std::optional<std::vector<TrustedDevice>> expected;
  } cases[] = {
      {R"( [ ] )", std::vector<TrustedDevice>{}},
      {R"([{"platform":"p","name":"n","id":"i","time":7,"hwid":"ab"}])", std::vector{one}},
      {R"([{"hwid":[97,98],"time":7,"id":"i","name":"n","platform":"p","extra":{"deep":[1,{"x":2}]}}])",
       std::vector{one}},
      {R"([[[97,98],7,"i","n","p"]])", std::vector{one}},
      {R"([["ab",7,"i","n","p"],{"hwid":[97,98],"time":7,"id":"i","name":"n","platform":"p"}])",
       std::vector{one, one}},
      {R"([{"hwid":[97,98],"time":7,"id":"i","name":"n"}])", std::nullopt},  // missing
      {R"([{"hwid":[97,98],"time":7,"id":"i","id":"j","name":"n","platform":"p"}])", std::nullopt},  // twice
      {R"([[[97,98],7,"i","n"]])", std::nullopt},  // four elements
      {R"([[[97,98],7,"i","n","p","x"]])", std::nullopt},
      {R"([{"hwid":[256],"time":7,"id":"i","name":"n","platform":"p"}])", std::nullopt},
      {R"([{"hwid":[-1],"time":7,"id":"i","name":"n","platform":"p"}])", std::nullopt},
      {R"([{"hwid":[97],"time":9223372036854775808,"id":"i","name":"n","platform":"p"}])", std::nullopt},
      {R"([{"hwid":[97],"time":7.0,"id":"i","name":"n","platform":"p"}])", std::nullopt},
      {R"([{"hwid":[97],"time":7,"id":5,"name":"n","platform":"p"}])", std::nullopt},
      {R"([] x)", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(trusted_devices_from_json(c.json), c.expected);
  }
}

// Only whitespace may follow the list, and a skipped member only has to be well-formed JSON.
TEST(TrustedDevices, TrailingBytesAndSkippedNumbers) {
  using namespace std::string_literals;
  const TrustedDevice one{{97}, 7, "i", "n", "p"};
  const std::string entry = R"({"hwid":[97],"time":7,"id":"i","name":"n","platform":"p")";
  // The s suffix keeps the zero byte in the string. A plain literal would be cut there, and the
  // parser would see a valid "[]".
  EXPECT_EQ(trusted_devices_from_json("[]\0"s), std::nullopt);
  EXPECT_EQ(trusted_devices_from_json("[" + entry + "}]\0 "s), std::nullopt);
  // Both numbers lie beyond the range of a double, which must not matter in a member that is
  // skipped. The same 1e400 as the time is refused below.
  EXPECT_EQ(trusted_devices_from_json("[" + entry + R"(,"x":[1e400,-)" + std::string(400, '9') + "]}]"),
            std::vector{one});
  EXPECT_EQ(trusted_devices_from_json(R"([{"hwid":[97],"time":1e400,"id":"i","name":"n","platform":"p"}])"),
            std::nullopt);
}

TEST(TrustedDevices, ExpiryBoundaryAndStoreOnRead) {
  TestContext t;
  const std::int64_t now = now_ms(t);
  // An age equal to the lifetime is still valid; one millisecond more is expired.
  const TrustedDevice kept{{1}, now - kTrustedDeviceLifetimeMs, "kept", "", ""};
  const TrustedDevice dropped{{2}, now - kTrustedDeviceLifetimeMs - 1, "dropped", "", ""};
  // The largest 64-bit time also guards the arithmetic: adding the lifetime to it would overflow.
  const TrustedDevice forever{{3}, std::numeric_limits<std::int64_t>::max(), "forever", "", ""};
  EXPECT_FALSE(is_trusted_device_expired(kept, now));
  EXPECT_TRUE(is_trusted_device_expired(dropped, now));
  EXPECT_FALSE(is_trusted_device_expired(forever, now));

  t->trusted_devices.store_trusted_devices({kept, dropped, forever});
  EXPECT_EQ(t->trusted_devices.get_trusted_devices(), (std::vector{kept, forever}));
  EXPECT_EQ(stored_json(t), trusted_devices_to_json({kept, forever}));

  // After a restart, a day later: the first read drops the expired entry and stores once.
  t.restart();
  // One day is enough to push "kept", which sat exactly on the limit, past it.
  t.fakes.clock->advance(std::chrono::hours(24));
  const auto path = t->paths.get_config_file_path("2");
  struct stat before {};
  ::stat(path.c_str(), &before);
  EXPECT_EQ(t->trusted_devices.get_trusted_devices(), std::vector{forever});
  struct stat after {};
  ::stat(path.c_str(), &after);
  // The inode serves as a sign of a write: a store puts a new file in place of the old one, while
  // a read that stores nothing leaves the number alone.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(stored_json(t), trusted_devices_to_json({forever}));
  EXPECT_EQ(t->trusted_devices.get_trusted_devices(), std::vector{forever});
  struct stat cached {};
  ::stat(path.c_str(), &cached);
  EXPECT_EQ(cached.st_ino, after.st_ino) << "the next read comes from the cache";
}

TEST(TrustedDevices, SizeLimitRemovalAndEmptyList) {
  TestContext t;
  // The capture has to exist before the store that is refused, or its error line would be missed.
  log::LogCapture capture;
  const std::int64_t now = now_ms(t);
  // One entry whose JSON text is exactly the limit, then one byte more.
  const std::string base = *trusted_devices_to_json({{{}, now, "", "", ""}});
  // Each x adds one byte to the JSON text, and base already counts the quotes around the empty id,
  // so the sum lands exactly on the limit.
  const std::size_t filler = kTrustedDevicesMaxBytes - base.size();
  const TrustedDevice exact{{}, now, std::string(filler, 'x'), "", ""};
  ASSERT_EQ(trusted_devices_to_json({exact})->size(), kTrustedDevicesMaxBytes);
  t->trusted_devices.store_trusted_devices({exact});
  EXPECT_EQ(t->trusted_devices.get_trusted_devices(), std::vector{exact});

  TrustedDevice over = exact;
  // One more x makes 1048577 bytes against a limit of 1048576. The read before the restart checks
  // the list in use, the one after it checks the stored list.
  over.id.push_back('x');
  t->trusted_devices.store_trusted_devices({over});
  EXPECT_EQ(capture.count_exact(log::Level::Error, "Trusted devices too large: 1048577"), 1u);
  EXPECT_EQ(t->trusted_devices.get_trusted_devices(), std::vector{exact}) << "the old list stays";
  t.restart();
  EXPECT_EQ(t->trusted_devices.get_trusted_devices(), std::vector{exact});

  // Removal by hwid, with duplicates; a removal that matches nothing still stores.
  const TrustedDevice a{{1}, now, "a", "", ""}, b{{2}, now, "b", "", ""};
  t->trusted_devices.store_trusted_devices({a, b, a});
  t->trusted_devices.remove_trusted_devices({{1}});
  EXPECT_EQ(t->trusted_devices.get_trusted_devices(), std::vector{b});
  const auto before = t->config2.get_config2().trusted_devices;
  t->trusted_devices.remove_trusted_devices({{9}});
  // Sealing the same list again gives different text, so a changed field proves a store although
  // no device was removed.
  EXPECT_NE(t->config2.get_config2().trusted_devices, before) << "sealed afresh";

  t->trusted_devices.store_trusted_devices({});
  // An empty list is stored as a sealed "[]", not as an empty field.
  EXPECT_EQ(stored_json(t), "[]");
  EXPECT_EQ(t->trusted_devices.get_trusted_devices_json(), "[]");
}

TEST(TrustedDevices, UnreadableStoredTextsReadAsEmpty) {
  struct Case {
    std::function<std::string(Context&)> field;
    // Whether the first read fills the cache. Text that cannot be opened leaves it unloaded, but
    // text that opens and then fails as JSON, here for its missing members, is cached as an empty
    // list.
    bool loads_cache;
  } cases[] = {
      {[](Context&) { return std::string(); }, false},
      {[](Context&) { return std::string("clear text"); }, false},
      {[](Context& c) { return c.sealer.encrypt_str_or_original(R"([{"hwid":[1],"time":1}])", 1 << 20); },
       true},
  };
  for (const auto& c : cases) {
    TestContext t;
    t->config2.write([&](Config2& r) { r.trusted_devices = c.field(t.context()); });
    EXPECT_TRUE(t->trusted_devices.get_trusted_devices().empty());
    // A list stored through another route is seen only while the cache is not loaded.
    t->config2.write([&](Config2& r) {
      r.trusted_devices = t->sealer.encrypt_str_or_original(
          *trusted_devices_to_json({{{5}, now_ms(t), "", "", ""}}), 1 << 20);
    });
    // With the cache loaded the new text goes unnoticed and the size stays 0; otherwise this read
    // opens it and finds one device.
    EXPECT_EQ(t->trusted_devices.get_trusted_devices().size(), c.loads_cache ? 0u : 1u);
  }
}

TEST(Socks, PrecedenceTable) {
  const Socks5Server forced{"forced:1", "fu", "fp"}, stored{"stored:2", "su", "sp"},
      preset{"preset:3", "", ""};
  struct Case {
    bool with_override, with_stored, with_default;
    std::optional<Socks5Server> expected;
  } cases[] = {
      {true, true, true, forced},          {false, true, true, stored},  {false, false, true, preset},
      {false, false, false, std::nullopt}, {true, false, false, forced},
  };
  for (const auto& c : cases) {
    TestContext t;
    auto& s = t->settings;
    if (c.with_override) {
      s.override_settings.set("proxy-url", forced.proxy);
      s.override_settings.set("proxy-username", forced.username);
      s.override_settings.set("proxy-password", forced.password);
    }
    // Only the address is set, so the username and password of the preset come back empty.
    if (c.with_default) s.default_settings.set("proxy-url", preset.proxy);
    if (c.with_stored) t->config2.write([&](Config2& r) { r.socks = stored; });
    EXPECT_EQ(get_socks(t->config2, t->settings), c.expected);
  }
  // An empty forced address is still a forced proxy.
  TestContext t;
  t->settings.override_settings.set("proxy-url", "");
  EXPECT_EQ(get_socks(t->config2, t->settings), (Socks5Server{"", "", ""}));
}

TEST(Socks, SetSocksTable) {
  const Socks5Server preset{"p:1", "u", "pw"};
  // A store is dropped when an override address is set, when the value equals the preset, or when
  // it equals what is stored. The comparison with the preset covers the password too, as the third
  // case shows. The writes field tells whether the file is replaced.
  struct Case {
    const char* name;
    bool override_url;
    bool default_preset;
    std::optional<Socks5Server> stored_before;
    std::optional<Socks5Server> value;
    bool writes;
    std::optional<Socks5Server> stored_after;
  } cases[] = {
      {"override blocks", true, false, Socks5Server{"s:1", "", ""}, Socks5Server{"n:2", "", ""}, false,
       Socks5Server{"s:1", "", ""}},
      {"equal to the preset", false, true, std::nullopt, preset, false, std::nullopt},
      {"preset with another password", false, true, std::nullopt, Socks5Server{"p:1", "u", "other"}, true,
       Socks5Server{"p:1", "u", "other"}},
      {"no preset", false, false, std::nullopt, Socks5Server{"n:2", "", ""}, true,
       Socks5Server{"n:2", "", ""}},
      {"clearing", false, false, Socks5Server{"s:1", "", ""}, std::nullopt, true, std::nullopt},
      {"equal value", false, false, Socks5Server{"s:1", "a", "b"}, Socks5Server{"s:1", "a", "b"}, false,
       Socks5Server{"s:1", "a", "b"}},
      {"nothing to clear", false, false, std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestContext t;
    if (c.override_url) t->settings.override_settings.set("proxy-url", "forced:9");
    if (c.default_preset) {
      t->settings.default_settings.set("proxy-url", preset.proxy);
      t->settings.default_settings.set("proxy-username", preset.username);
      t->settings.default_settings.set("proxy-password", preset.password);
    }
    // The lambda is called on the spot and ends before set_config2 starts, so the read of the
    // record does not nest inside the write.
    t->config2.set_config2([&] {
      auto r = t->config2.get_config2();
      r.socks = c.stored_before;
      r.serial = 1;  // make sure a file exists before the call
      return r;
    }());
    const auto path = t->paths.get_config_file_path("2");
    struct stat before {};
    ::stat(path.c_str(), &before);
    set_socks(t->config2, t->settings, c.value);
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(before.st_ino != after.st_ino, c.writes);
    EXPECT_EQ(t->config2.get_config2().socks, c.stored_after);
    // Nothing was stored for the preset, yet the lookup still yields it by falling through to the
    // default settings.
    if (c.default_preset && !c.writes) {
      EXPECT_EQ(get_socks(t->config2, t->settings), preset);
    }
  }
}

// Whether thread `tid` of this process sleeps in the kernel, as one waiting for a lock does; nothing
// when /proc cannot tell. Reads with plain system calls, so the polling thread takes no allocator lock
// that the watched thread might then sleep on.
std::optional<bool> thread_sleeps(pid_t tid) {
  // The longest path needs 33 bytes: 16 before the id, 11 for the id, 5 after it and the
  // terminator.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  // The entry vanishes when the thread ends, so a failed open may mean a finished thread as well
  // as a missing /proc.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The state is the third field, so a line cut off at 511 bytes still contains it.
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view line(buf, static_cast<std::size_t>(n));
  // The name may itself contain a parenthesis, so the last one counts: in "42 (a) b) S 1" it is
  // the one after b, and two places on stands the S.
  const auto name_end = line.rfind(')');  // the state follows the parenthesised thread name
  if (name_end == std::string_view::npos || name_end + 2 >= line.size()) return std::nullopt;
  return line[name_end + 2] == 'S';
}

// Waits until `done` is set or thread `tid` (once known) sleeps; false when /proc cannot tell.
bool wait_until_done_or_asleep(const std::atomic<pid_t>& tid, const std::atomic<bool>& done) {
  // True covers both endings, so callers look at `done` afterwards to tell a finished thread from
  // a sleeping one.
  for (;;) {
    if (done) return true;
    // Zero means that the thread has not published its id yet. The copy makes sure the id tested
    // is the id used.
    if (const pid_t id = tid; id != 0) {
      const auto sleeps = thread_sleeps(id);
      if (!sleeps) return done;  // it may have ended since
      if (*sleeps) return true;
    }
    std::this_thread::yield();
  }
}

// The proxy lookup follows the lock order of every option lookup: `Config2` first. While it waits for
// `Config2` it must therefore hold neither settings map.
TEST(Socks, GetSocksHoldsNoSettingsMapWhileWaitingForConfig2) {
  TestContext t;
  Context& ctx = t.context();
  ctx.settings.default_settings.set("proxy-url", "preset:3");
  ctx.config2.get_config2();  // initialised before the write lock is held
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread reader;
  bool observed = false;
  // The write lock is held for as long as this callback runs, so the reader started inside it has
  // to wait in get_socks.
  ctx.config2.write([&](Config2&) {
    reader = std::thread([&] {
      // Published before the call, because the polling thread needs the id while this thread is
      // blocked.
      tid = ::gettid();
      EXPECT_EQ(get_socks(ctx.config2, ctx.settings), (Socks5Server{"preset:3", "", ""}));
      done = true;
    });
    observed = wait_until_done_or_asleep(tid, done);
    if (!observed) return;
    // A failed ASSERT leaves only this callback. The lock is then released and the join below
    // still runs, without which the destructor of a running std::thread would end the process.
    ASSERT_FALSE(done) << "get_socks finished under the Config2 write lock";
    for (auto* map : {&ctx.settings.override_settings, &ctx.settings.default_settings}) {
      // This thread holds neither map, so a failed try_lock points to the reader. A lock gained is
      // given back at once, since the reader needs the map to finish.
      const bool free = map->mutex().try_lock();
      if (free) map->mutex().unlock();
      EXPECT_TRUE(free) << "get_socks holds a settings map while it waits for Config2";
    }
  });
  // Joining is possible only out here: inside the callback the reader would wait for the write
  // lock and the writer for the reader.
  reader.join();
  if (!observed) GTEST_SKIP() << "/proc shows no thread states";
}

// No settings map is taken while a record's write lock is held: a store of the proxy that waits for the
// default map must not keep readers of `Config2` waiting too.
TEST(Socks, SetSocksWaitsForTheDefaultMapWithoutTheConfig2WriteLock) {
  TestContext t;
  Context& ctx = t.context();
  ctx.config2.get_config2();
  std::atomic<pid_t> setter_tid{0}, reader_tid{0};
  std::atomic<bool> set_done{false}, read_done{false};
  // Holding the default map stops set_socks at the point where it compares the value with the
  // preset.
  std::unique_lock defaults(ctx.settings.default_settings.mutex());
  std::thread setter([&] {
    setter_tid = ::gettid();
    set_socks(ctx.config2, ctx.settings, Socks5Server{"n:2", "", ""});
    set_done = true;
  });
  const bool setter_seen = wait_until_done_or_asleep(setter_tid, set_done);
  EXPECT_FALSE(set_done) << "set_socks did not wait for the default map";
  std::thread reader;
  bool reader_seen = false;
  // The reader proves something only while the setter is known to be waiting, so otherwise it is
  // not started.
  if (setter_seen && !set_done) {
    reader = std::thread([&] {
      reader_tid = ::gettid();
      ctx.config2.get_config2();
      read_done = true;
    });
    reader_seen = wait_until_done_or_asleep(reader_tid, read_done);
    // A reader that finished shows the write lock to be free; one that sleeps instead is taken as
    // blocked by the setter.
    EXPECT_TRUE(!reader_seen || read_done) << "set_socks holds the Config2 write lock while it waits";
  }
  // The map must be freed before the joins, or the setter would never return.
  defaults.unlock();
  setter.join();
  // The reader may never have been started, and joining an empty std::thread throws.
  if (reader.joinable()) reader.join();
  if (!setter_seen || !reader_seen) GTEST_SKIP() << "/proc shows no thread states";
  // Once the map is free the delayed store has to go through with its value intact.
  EXPECT_EQ(ctx.config2.get_config2().socks, (Socks5Server{"n:2", "", ""}));
}

// Only "Y" disables the pin. The lookup then gives an empty text and a new pin is ignored, so the
// stored "1234" stays; with "N" or an empty setting "99 99" is stored as given, space included.
TEST(Socks, UnlockPin) {
  for (const char* setting : {"Y", "N", ""}) {
    SCOPED_TRACE(setting);
    TestContext t;
    t->config2.write([&](Config2& r) { r.unlock_pin = "1234"; });
    t->settings.builtin_settings.set("disable-unlock-pin", setting);
    const bool disabled = std::string_view(setting) == "Y";
    EXPECT_EQ(get_unlock_pin(t->config2, t->settings), disabled ? "" : "1234");
    set_unlock_pin(t->config2, t->settings, "99 99");
    EXPECT_EQ(t->config2.get_config2().unlock_pin, disabled ? "1234" : "99 99");
  }
}

}  // namespace
}  // namespace vmk_common::config
