/*
 * Tests how a signed custom client file becomes settings. TestSigner signs a JSON text, which is
 * either installed as custom.txt for load_custom_client_config or handed straight to
 * apply_custom_client_config. The result is read from the settings maps and the application name
 * in TestContext. Loading also seeds four server defaults, whether or not the file is accepted,
 * while applying alone does not. Rejected input must leave those defaults as the only change and
 * log one exact error.
 */
#include <gtest/gtest.h>

#include "custom_client.hpp"
#include "test_signer.hpp"
#include "vmk_common/base64.hpp"
#include "vmk_common/config/config2.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane {
namespace {

using testing::TestSigner;
using vmk_common::config::SettingsMap;
using vmk_common::testing::TestContext;

// The loader's targets in the test's context.
CustomClientTargets targets(TestContext& t) {
  return CustomClientTargets{t->settings, t->names, *t->platform.executable};
}

class CustomClient : public ::testing::Test {
 protected:
  // Installs "custom.txt" where the loader looks for it, beside the fake executable.
  void install(std::string_view content) {
    // The loader works from the path of the executable. From Contents/MacOS/service the file is at
    // MacOS/../Resources/custom.txt, which is Contents/Resources/custom.txt.
    const auto exe = t.home() / "Korvane.app" / "Contents" / "MacOS" / "service";
    t.fakes.executable->path = exe;
    vmk_common::testing::write_file(exe.parent_path() / ".." / "Resources" / "custom.txt", content);
  }
  std::map<std::string, std::string, std::less<>> map(const SettingsMap& m) { return m.snapshot(); }
  using Map = std::map<std::string, std::string, std::less<>>;

  Map seeded() {
    const std::string host(vmk_common::build::rendezvous_server);
    return Map{{"custom-rendezvous-server", host},
               {"relay-server", host + ":21117"},
               {"api-server", "https://" + host},
               {"key", std::string(vmk_common::build::rs_pub_key)}};
  }
  // Compares whole maps, so a single stray key fails the test. Besides default_settings, the other
  // seven maps must be empty and the name unchanged, which shows that a rejected file was not
  // applied in part.
  void expect_only_defaults() {
    auto& s = t->settings;
    EXPECT_EQ(map(s.default_settings), seeded());
    for (const SettingsMap* m :
         {&s.override_settings, &s.override_local_settings, &s.default_local_settings,
          &s.override_display_settings, &s.default_display_settings, &s.builtin_settings, &s.hard_settings}) {
      EXPECT_TRUE(m->snapshot().empty());
    }
    EXPECT_EQ(t->names.application_name(), "Korvane");
  }

  TestContext t;
  TestSigner signer;
};

// Without an installed file, loading must still seed the defaults.
TEST_F(CustomClient, NoFileLeavesTheFourDefaults) {
  load_custom_client_config(targets(t), signer.public_key());
  expect_only_defaults();
}

TEST_F(CustomClient, SignedFileApplies) {
  const std::string json = R"({
    "app-name": "Acme Remote",
    "default-settings": {"api-server": "https://api.acme", "enable-audio": true, "lang": "de",
                         "view-only": "Y", "stop-service": "Y", "hide-tray": "Y"},
    "override-settings": {"register-device": "N", "theme": "dark", "allow-websocket": "Y"},
    "password": "preset", "salt": "pepper", "number": 5, "nested": {"a": "b"}
  })";
  // White space around the signed text is dropped before decoding. Line breaks inside it are not
  // accepted, as the rejected cases show.
  install("\n  " + signer.sign(json) + " \n\n");
  // Has to exist before the load to catch its messages. None are expected, so ignored members such
  // as "number" and "nested" pass silently.
  vmk_common::log::LogCapture capture;
  load_custom_client_config(targets(t), signer.public_key());
  EXPECT_TRUE(capture.messages().empty());

  auto& s = t->settings;
  EXPECT_EQ(t->names.application_name(), "Acme Remote");
  // Starts from the seeded values because the file replaces just one of them, api-server.
  // enable-audio is absent, since its value is a boolean and not a string.
  Map defaults = seeded();
  defaults["api-server"] = "https://api.acme";
  defaults["stop-service"] = "Y";
  defaults["stop_service"] = "Y";
  EXPECT_EQ(map(s.default_settings), defaults);
  // stop-service lands in the local, display and builtin maps as well as the host one, under both
  // spellings. lang goes only to the local map.
  EXPECT_EQ(map(s.default_local_settings),
            (Map{{"lang", "de"}, {"stop-service", "Y"}, {"stop_service", "Y"}}));
  // view-only is a display option and is stored with an underscore, unlike the spelling in the
  // file.
  EXPECT_EQ(map(s.default_display_settings),
            (Map{{"stop-service", "Y"}, {"stop_service", "Y"}, {"view_only", "Y"}}));
  // There is one builtin map for both sections: hide-tray comes from the defaults and
  // register-device from the overrides.
  EXPECT_EQ(
      map(s.builtin_settings),
      (Map{{"hide-tray", "Y"}, {"register-device", "N"}, {"stop-service", "Y"}, {"stop_service", "Y"}}));
  EXPECT_EQ(map(s.override_settings), (Map{{"allow-websocket", "Y"}}));
  EXPECT_EQ(map(s.override_local_settings), (Map{{"theme", "dark"}}));
  EXPECT_TRUE(s.override_display_settings.snapshot().empty());
  // String members at the top level end up here, apart from app-name, which sets the name. The
  // number and the nested object are dropped.
  EXPECT_EQ(map(s.hard_settings), (Map{{"password", "preset"}, {"salt", "pepper"}}));
  EXPECT_TRUE(vmk_common::config::is_register_device(s));
  EXPECT_EQ(vmk_common::config::get_preset_password(s),
            (std::pair<std::string, std::string>{"preset", "pepper"}));
  // The new name reaches the configuration paths.
  EXPECT_EQ(t->paths.get_config_file_path("2").filename(), "Acme Remote2.toml");
}

// Puts one key at a time through a section and checks which maps receive it and in what spelling.
// A key that matches no list goes to all four maps under both spellings, as view_only does. The
// host column stands for default_settings or override_settings, depending on is_override.
TEST_F(CustomClient, RoutingTable) {
  struct Case {
    const char* key;
    bool is_override;
    std::vector<std::string> display, local, host, builtin;  // keys landing in each map
  } cases[] = {
      {"view_only",
       false,
       {"view_only", "view-only"},
       {"view_only", "view-only"},
       {"view_only", "view-only"},
       {"view_only", "view-only"}},  // underscore spelling matches no index
      {"view-only", true, {"view_only"}, {}, {}, {}},
      {"touch-mode", false, {"touch-mode"}, {}, {}, {}},  // in two lists: display wins
      {"lang", true, {}, {"lang"}, {}, {}},
      {"proxy-url", false, {}, {}, {"proxy-url"}, {}},
      {"allow-hostname-as-id", true, {}, {}, {}, {"allow-hostname-as-id"}},
      {"stop-service",
       false,
       {"stop-service", "stop_service"},
       {"stop-service", "stop_service"},
       {"stop-service", "stop_service"},
       {"stop-service", "stop_service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A new context for each case, so the maps hold the keys of this case alone.
    TestContext fresh;
    auto& s = fresh->settings;
    const std::string member = c.is_override ? "override-settings" : "default-settings";
    // Applies directly instead of loading, because loading would add the four seeded keys to the
    // host map. For "lang" the signed text is {"override-settings": {"lang": "v"}}.
    apply_custom_client_config(
        targets(fresh), signer.sign("{\"" + member + "\": {\"" + c.key + "\": \"v\"}}"), signer.public_key());
    const auto keys = [](const SettingsMap& m) {
      std::vector<std::string> out;
      for (const auto& [k, v] : m.snapshot())
        out.push_back(k);
      std::sort(out.begin(), out.end());
      return out;
    };
    // Puts the expected names in the same order as the collected ones. "-" sorts before "_", so
    // the list view_only, view-only has to be turned round.
    const auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(keys(c.is_override ? s.override_display_settings : s.default_display_settings),
              sorted(c.display));
    EXPECT_EQ(keys(c.is_override ? s.override_local_settings : s.default_local_settings), sorted(c.local));
    EXPECT_EQ(keys(c.is_override ? s.override_settings : s.default_settings), sorted(c.host));
    // Checked without regard to is_override, since both sections share this map.
    EXPECT_EQ(keys(s.builtin_settings), sorted(c.builtin));
  }

  // Names differing only in "-" against "_": the "_" member sorts last and wins in both forms.
  TestContext fresh;
  apply_custom_client_config(targets(fresh),
                             signer.sign(R"({"default-settings": {"a-b": "dash", "a_b": "under"}})"),
                             signer.public_key());
  EXPECT_EQ(fresh->settings.default_settings.get("a-b"), "under");
  EXPECT_EQ(fresh->settings.default_settings.get("a_b"), "under");
}

// Each case fails at one stage and must report that stage: "decode" for text that is not strict
// base64, "dec" for a signature that does not open, and "parse" for signed content that is not a
// JSON object.
TEST_F(CustomClient, RejectedFilesApplyNothingButTheDefaults) {
  // Signs correctly but with a different key, so only the check against signer.public_key() can
  // refuse it.
  TestSigner other("not the key the build verifies!!");
  const std::string good = signer.sign(R"({"app-name": "X", "password": "p"})");
  std::string multiline = good;
  // Position 10 is inside the encoded text, where trimming the ends does not reach.
  multiline.insert(10, "\n");
  struct Case {
    std::string content;
    const char* error;
  } cases[] = {
      {other.sign(R"({"app-name": "X"})"), "Failed to dec custom client config"},
      {multiline, "Failed to decode custom client config"},
      {good.substr(0, good.size() - 1), "Failed to decode custom client config"},  // padding missing
      {good + "=", "Failed to decode custom client config"},
      {signer.sign("[1, 2]"), "Failed to parse custom client config"},
      {signer.sign(R"({"app-name": "X"} trailing)"), "Failed to parse custom client config"},
      {signer.sign("\"text\""), "Failed to parse custom client config"},
      {vmk_common::base64_encode(std::string_view("short")), "Failed to dec custom client config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    t.restart();
    install(c.content);
    vmk_common::log::LogCapture capture;
    load_custom_client_config(targets(t), signer.public_key());
    // Exactly one such error, so a failure must not be reported again by a later stage.
    EXPECT_EQ(capture.count_exact(vmk_common::log::Level::Error, c.error), 1u);
    expect_only_defaults();
    const auto records = capture.records();
    // Guards the access to the first record below. The log target is part of what is tested.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].target, "libkorvane::common");
  }

  t.restart();
  install(good);
  vmk_common::log::LogCapture capture;
  // The file is valid this time and the key is not. That has its own message, and the defaults are
  // seeded all the same.
  load_custom_client_config(targets(t), "not a key");
  EXPECT_EQ(capture.count_exact(vmk_common::log::Level::Error, "Failed to parse public key of custom client"),
            1u);
  expect_only_defaults();
}

TEST_F(CustomClient, AppNameTypesAndSeededDefaultsYield) {
  // A name that is not a string is ignored, and the old name stays.
  apply_custom_client_config(targets(t), signer.sign(R"({"app-name": 5})"), signer.public_key());
  EXPECT_EQ(t->names.application_name(), "Korvane");
  // Of two members with the same name the later one counts, even when it is empty: the name
  // becomes "" and not "A".
  apply_custom_client_config(targets(t), signer.sign(R"({"app-name": "A", "app-name": ""})"),
                             signer.public_key());
  EXPECT_EQ(t->names.application_name(), "") << "the later member wins";

  // A default from the file is not replaced by seeding.
  t.restart();
  // Seeding fills only keys that are not there yet. Without that rule, loading would overwrite a
  // value chosen earlier with the built-in one.
  t->settings.default_settings.set("key", "from-file");
  load_custom_client_config(targets(t), signer.public_key());
  EXPECT_EQ(t->settings.default_settings.get("key"), "from-file");
}

// Only whitespace may follow the object; members that are ignored only have to be well-formed JSON.
TEST_F(CustomClient, TrailingBytesAndIgnoredNumbers) {
  using namespace std::string_literals;
  // The zero byte is part of the signed string. It is not JSON white space, so it must be refused,
  // whereas a parser that treats it as the end of the text would accept both inputs.
  for (const std::string& json : {R"({"app-name": "X"})"s + '\0', R"({"app-name": "X"})"s + '\0' + "junk"}) {
    vmk_common::log::LogCapture capture;
    apply_custom_client_config(targets(t), signer.sign(json), signer.public_key());
    EXPECT_EQ(capture.count_exact(vmk_common::log::Level::Error, "Failed to parse custom client config"), 1u);
    // The member before the stray bytes is valid, yet the name stays unchanged: nothing is applied
    // until the whole text has parsed.
    EXPECT_EQ(t->names.application_name(), "Korvane");
  }
  // 1e400 and the number of 400 nines are both beyond the range of a double, which ends near
  // 1.8e308. They sit in members that are ignored, so they must not fail the parse, and the
  // members after them still have to take effect.
  apply_custom_client_config(targets(t),
                             signer.sign(R"({"x": 1e400, "app-name": "Y", "default-settings": {"n": )" +
                                         std::string(400, '9') + R"(, "api-server": "a"}, "password": "p"})"),
                             signer.public_key());
  EXPECT_EQ(t->names.application_name(), "Y");
  EXPECT_EQ(t->settings.default_settings.get("api-server"), "a");
  EXPECT_EQ(t->settings.hard_settings.get("password"), "p");
}

}  // namespace
}  // namespace korvane
