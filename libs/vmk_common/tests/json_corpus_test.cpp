// Replays the seed corpora of the json_reader and trusted_devices fuzz targets under their properties.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "json_reader_check.hpp"
#include "trusted_devices_check.hpp"

namespace korvane::fuzz {
namespace {

// Calls `check` on every seed of the corpus `name`; the number of seeds `accepts` takes.
template <class Check, class Accepts>
std::size_t replay(std::string_view name, Check check, Accepts accepts) {
  const std::filesystem::path dir = std::filesystem::path(KORVANE_FUZZ_CORPUS) / name;
  std::size_t files = 0;
  std::size_t accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ++files;
    if (accepts(input)) ++accepted;
    const std::optional<std::string> failure = check(input);
    EXPECT_FALSE(failure.has_value()) << entry.path() << ": " << failure.value_or("");
  }
  EXPECT_GT(files, 0u) << "empty corpus at " << dir;
  // The corpus exercises the accepting paths, not only rejections.
  EXPECT_GT(accepted, files / 3) << dir;
  return files;
}

TEST(JsonFuzzCorpus, JsonReaderSeedsHoldTheProperty) {
  replay("json_reader", check_json_reader,
         [](std::string_view s) { return vmk_common::json::Document::parse(s).has_value(); });
}

TEST(JsonFuzzCorpus, TrustedDeviceSeedsHoldTheProperty) {
  replay("trusted_devices", check_trusted_devices,
         [](std::string_view s) { return vmk_common::config::trusted_devices_from_json(s).has_value(); });
}

}  // namespace
}  // namespace korvane::fuzz
