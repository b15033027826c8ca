/*
 * Checks the hardware codec configuration in two layers: its conversion to and from text, and the
 * record that keeps the current one. The HwCodecJson tests work on plain values: strict parsing,
 * the compact and indented JSON forms, and the debug form used in the log. The HwCodecRecordTest
 * tests pass JSON text to the record, then look at what it installed in memory, what it wrote to a
 * TOML file under a temporary home, and what it logged. Both groups share sample() as their
 * filled-in configuration.
 */
#include "vellum/common/hwcodec.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/platform/fake.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vellum {
namespace {

// One list element in compact form. The parsing cases cut and replace exact pieces of this text,
// so a change in its spacing or key order must be matched there.
const std::string kEntry =
    R"({"name":"h264_videotoolbox","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"})";

// Two encoders and no decoders, so an empty list is covered too. The quotes in the second name
// force escaping, and its priority of -1 covers a negative number.
HwCodecConfig sample() {
  HwCodecConfig c;
  c.signature = 42;
  c.ram_encode.push_back({"h264_videotoolbox", std::nullopt, DataFormat::H264, 0,
                          AVHWDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX});
  c.ram_encode.push_back(
      {"hevc \"vt\"", std::nullopt, DataFormat::H265, -1, AVHWDeviceType::AV_HWDEVICE_TYPE_VULKAN});
  return c;
}

TEST(HwCodecJson, StrictReading) {
  struct Case {
    std::string text;
    std::optional<HwCodecConfig> want;  // none: an error
  };
  HwCodecConfig one;
  one.ram_decode.push_back({"h264_videotoolbox", std::nullopt, DataFormat::H264, 0,
                            AVHWDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX});
  HwCodecConfig negative = one;
  negative.ram_decode[0].priority = -1;
  // 2^64 - 1, the largest value an unsigned 64-bit signature holds; the case with one more must be
  // refused.
  HwCodecConfig max_signature;
  max_signature.signature = 18446744073709551615ULL;
  // Replaces the first occurrence of `from` in the entry and wraps the result as a one-element
  // decoder list. `from` must occur: otherwise find gives npos and replace throws
  // std::out_of_range. Replacing `"priority":0,` with nothing, for example, yields an entry
  // without that key.
  const auto entry_with = [](std::string_view from, std::string_view to) {
    std::string e = kEntry;
    e.replace(e.find(from), from.size(), to);
    return R"({"ram_decode":[)" + e + "]}";
  };
  // Names are matched exactly, case included, and a repeated known key is an error, while unknown
  // keys are skipped even when repeated. Priority must be an integer within 32 signed bits, so
  // 2147483648 and -2147483649 each miss by one. An mc_name in the text is accepted but dropped,
  // which is why that case still expects `one`.
  const Case cases[] = {
      {"{}", HwCodecConfig{}},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {"{} {}", std::nullopt},
      {R"({"ram_decode":[)" + kEntry + "]}", one},
      {entry_with(R"("H264")", R"("h264")"), std::nullopt},
      {entry_with(R"("AV_HWDEVICE_TYPE_VIDEOTOOLBOX")", R"("VIDEOTOOLBOX")"), std::nullopt},
      {entry_with(R"("priority":0,)", ""), std::nullopt},
      {entry_with(R"("name":"h264_videotoolbox",)", ""), std::nullopt},
      {entry_with(R"("priority":0,)", R"("priority":0,"mc_name":"x",)"), one},
      {entry_with(R"("priority":0)", R"("priority":2147483648)"), std::nullopt},
      {entry_with(R"("priority":0)", R"("priority":-2147483649)"), std::nullopt},
      {entry_with(R"("priority":0)", R"("priority":1.0)"), std::nullopt},
      {entry_with(R"("priority":0)", R"("priority":"0")"), std::nullopt},
      {entry_with(R"("priority":0)", R"("priority":-1)"), negative},
      {entry_with(R"("name":"h264_videotoolbox",)", R"("name":"h264_videotoolbox","name":"x",)"),
       std::nullopt},
      {R"({"signature":1,"signature":1})", std::nullopt},
      {R"({"signature":18446744073709551615})", max_signature},
      {R"({"signature":18446744073709551616})", std::nullopt},
      {R"({"signature":-1})", std::nullopt},
      {R"({"signature":null})", std::nullopt},
      {R"({"ram_encode":null})", std::nullopt},
      {R"({"ram_encode":[1]})", std::nullopt},
      {R"({"other":[{"x":1}],"other":2})", HwCodecConfig{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = hwcodec_config_from_json(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
    } else {
      // Has to be an ASSERT, since the next line dereferences the result. A failure here ends the
      // whole test, leaving later cases unrun.
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(HwCodecJson, CompactAndFileForms) {
  const HwCodecConfig c = sample();
  EXPECT_EQ(
      hwcodec_config_to_json_text(c, false),
      R"({"signature":42,"ram_encode":[{"name":"h264_videotoolbox","format":"H264","priority":0,)"
      R"("hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},{"name":"hevc \"vt\"","format":"H265","priority":-1,)"
      R"("hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],"ram_decode":[]})");
  EXPECT_EQ(hwcodec_config_to_json_text(c, true),
            "{\n"
            "  \"signature\": 42,\n"
            "  \"ram_encode\": [\n"
            "    {\n"
            "      \"name\": \"h264_videotoolbox\",\n"
            "      \"format\": \"H264\",\n"
            "      \"priority\": 0,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"hevc \\\"vt\\\"\",\n"
            "      \"format\": \"H265\",\n"
            "      \"priority\": -1,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VULKAN\"\n"
            "    }\n"
            "  ],\n"
            "  \"ram_decode\": []\n"
            "}");
  // Both forms read back as the record, and mc_name never travels.
  HwCodecConfig named = c;
  named.ram_encode[0].mc_name = "x";
  for (bool indented : {false, true}) {
    const auto back = hwcodec_config_from_json(hwcodec_config_to_json_text(named, indented));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
  }
  // The list writer on its own, as the message handler uses it.
  vmk_common::json::Writer w;
  // Yields a bare key and value without enclosing braces, so the caller supplies the surrounding
  // object.
  write_codec_info_list(w, "ram_decode", {}, {});
  EXPECT_EQ(w.str(), R"("ram_decode":[])");
}

TEST(HwCodecJson, DebugFormNamesEveryField) {
  HwCodecConfig c = sample();
  // Keeps just the first encoder, to shorten the expected text.
  c.ram_encode.resize(1);
  // With mc_name set here and unset in the encoder, both Some and None appear; unlike the JSON,
  // the debug form shows this field.
  c.ram_decode.push_back({"vp9", "mc", DataFormat::VP9, 3, AVHWDeviceType::AV_HWDEVICE_TYPE_NONE});
  EXPECT_EQ(
      debug_form(c),
      "HwCodecConfig { signature: 42, ram_encode: [CodecInfo { name: \"h264_videotoolbox\", mc_name: None, "
      "format: H264, priority: 0, hwdevice: AV_HWDEVICE_TYPE_VIDEOTOOLBOX }], ram_decode: [CodecInfo { name: "
      "\"vp9\", mc_name: Some(\"mc\"), format: VP9, priority: 3, hwdevice: AV_HWDEVICE_TYPE_NONE }] }");
}

// Member order matters: paths_ keeps a reference to names_ and shares users_, so both must be
// built before it. The home directory is set in the constructor body, after record_ exists, which
// works because paths are computed anew on each call.
class HwCodecRecordTest : public ::testing::Test {
 protected:
  HwCodecRecordTest() { users_->home = home_.path(); }

  std::filesystem::path file() const { return paths_.get_config_file_path(kHwcodecSuffix); }
  // Expects `config` to be the sole top-level key. A missing or non-string value comes back as
  // "<missing>", so the caller's comparison fails with a readable text.
  std::string stored_json() const {
    const auto table = toml::parse_file(file().native());
    EXPECT_EQ(table.size(), 1U);
    return table["config"].value_or(std::string("<missing>"));
  }

  vmk_common::testing::TempDir home_;
  std::shared_ptr<vmk_common::platform::FakeUserAccounts> users_ =
      std::make_shared<vmk_common::platform::FakeUserAccounts>();
  vmk_common::config::AppNames names_{"Korvane", "pellam"};
  vmk_common::config::Paths paths_{names_, users_};
  HwCodecRecord record_{paths_};
};

TEST_F(HwCodecRecordTest, AbsentUntilSetEvenWithAFileFromAnEarlierRun) {
  // The file holds a well-formed record with signature 7, so an empty result shows that the getter
  // does not fall back to disk.
  vmk_common::testing::write_file(file(), "config = '{\"signature\":7}'\n");
  EXPECT_FALSE(record_.hwcodec_config_set_by_ipc());
  EXPECT_FALSE(record_.get_hwcodec_config().has_value());
}

TEST_F(HwCodecRecordTest, SetStoresTheFileFormAndInstalls) {
  vmk_common::log::LogCapture logs;
  const HwCodecConfig c = sample();
  record_.set_hwcodec_config(hwcodec_config_to_json_text(c, false));
  EXPECT_TRUE(record_.hwcodec_config_set_by_ipc());
  EXPECT_EQ(record_.get_hwcodec_config(), c);
  // The TOML round trip gives back the file-form text, and that text the record.
  EXPECT_EQ(stored_json(), hwcodec_config_to_json_text(c, true));
  EXPECT_EQ(hwcodec_config_from_json(stored_json()), c);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(vmk_common::testing::file_mode(file()) & 0777, 0600U);
  EXPECT_EQ(logs.count_exact(vmk_common::log::Level::Info, "set hwcodec config"), 1U);
  EXPECT_EQ(logs.count_exact(vmk_common::log::Level::Debug, debug_form(c)), 1U);
}

TEST_F(HwCodecRecordTest, BadTextInstallsTheDefaultRecordWithoutLoggingWhy) {
  // Starts from a filled record, so that finding the default one afterwards proves a replacement.
  record_.set_hwcodec_config(hwcodec_config_to_json_text(sample(), false));
  // The second text parses as JSON but its entry lacks required keys. "{}" is valid and gives the
  // default record by itself, so all three must end alike.
  for (const std::string text : {"not json", R"({"ram_encode":[{"name":"x"}]})", "{}"}) {
    SCOPED_TRACE(text);
    // A new capture in each pass keeps the exact message list below limited to one call.
    vmk_common::log::LogCapture logs;
    record_.set_hwcodec_config(text);
    // A second record replaces the first completely.
    EXPECT_EQ(record_.get_hwcodec_config(), HwCodecConfig{});
    EXPECT_EQ(stored_json(), "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"set hwcodec config", debug_form(HwCodecConfig{})}));
  }
}

TEST_F(HwCodecRecordTest, AFailedStoreStillInstalls) {
  // Takes effect although paths_ is already built, because the home directory is asked for again
  // at each path lookup.
  users_->home.reset();  // no configuration directory at all
  vmk_common::log::LogCapture logs;
  record_.set_hwcodec_config("{\"signature\":5}");
  ASSERT_TRUE(record_.get_hwcodec_config().has_value());
  EXPECT_EQ(record_.get_hwcodec_config()->signature, 5U);
  // The failed write shows up in the log, while the new record stays usable in memory.
  EXPECT_TRUE(logs.contains("Failed to store _hwcodec config"));
}

}  // namespace
}  // namespace vellum
