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

// Inputs too large to keep in the corpus: about 1 MiB in the shapes that cost the most per byte.
TEST(JsonFuzzCorpus, JsonReaderPropertyHoldsForMegabyteTexts) {
  const std::size_t n = std::size_t{1} << 20;
  std::string zeros = "[";
  std::string members = "{";
  for (std::size_t i = 0; i < n / 2; ++i)
    zeros += "0,";
  for (std::size_t i = 0; i < n / 8; ++i)
    members += R"("k":[],)";
  zeros += "0]";
  members += R"("k":{}})";
  for (const std::string& input : {zeros, members, std::string(n / 2, '[') + std::string(n / 2, ']'),
                                   std::string(n, '['), "\"" + std::string(n, 'x') + "\"", "[" + zeros}) {
    const std::optional<std::string> failure = check_json_reader(input);
    EXPECT_FALSE(failure.has_value()) << input.substr(0, 16) << ": " << failure.value_or("");
  }
}

TEST(JsonFuzzCorpus, TrustedDeviceSeedsHoldTheProperty) {
  replay("trusted_devices", check_trusted_devices,
         [](std::string_view s) { return vmk_common::config::trusted_devices_from_json(s).has_value(); });
}

}  // namespace
}  // namespace korvane::fuzz
