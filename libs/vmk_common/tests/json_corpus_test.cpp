// Replays the seed corpora of the json_reader and trusted_devices fuzz targets under their properties.
#include <gtest/gtest.h>

#include <string>

#include "json_reader_check.hpp"
#include "trusted_devices_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace korvane::fuzz {
namespace {

// Calls `check` on every seed of the corpus `name`; the number of seeds `accepts` takes.
template <class Check, class Accepts>
std::size_t replay(std::string_view name, Check check, Accepts accepts) {
  const auto seeds = vmk_common::testing::fuzz_seeds(name);
  std::size_t accepted = 0;
  for (const auto& [path, input] : seeds) {
    if (accepts(input)) ++accepted;
    const std::optional<std::string> failure = check(input);
    EXPECT_FALSE(failure.has_value()) << path << ": " << failure.value_or("");
  }
  // The corpus exercises the accepting paths, not only rejections.
  EXPECT_GT(accepted, seeds.size() / 3) << name;
  return seeds.size();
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
