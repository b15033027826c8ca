// Replays the seed corpus of the custom_client fuzz target under its property.
#include <gtest/gtest.h>

#include <string>

#include "custom_client_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace korvane::fuzz {
namespace {

TEST(CustomClientFuzzCorpus, SeedsHoldTheProperty) {
  CustomClientHarness harness;
  for (const auto& [path, input] : vmk_common::testing::fuzz_seeds("custom_client")) {
    const auto failure = harness.check(input);
    EXPECT_FALSE(failure.has_value()) << path << ": " << failure.value_or("");
  }
}

}  // namespace
}  // namespace korvane::fuzz
