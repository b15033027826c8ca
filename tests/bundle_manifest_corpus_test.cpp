// Replays the seed corpus of the bundle_manifest fuzz target under its property.
#include <gtest/gtest.h>

#include <string>

#include "bundle_manifest_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace korvane::fuzz {
namespace {

TEST(BundleManifestFuzzCorpus, SeedsHoldTheProperty) {
  for (const auto& [path, input] : vmk_common::testing::fuzz_seeds("bundle_manifest")) {
    const auto failure = check_bundle_manifest(input);
    EXPECT_FALSE(failure.has_value()) << path << ": " << failure.value_or("");
  }
}

}  // namespace
}  // namespace korvane::fuzz
