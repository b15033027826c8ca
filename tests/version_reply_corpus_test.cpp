// Replays the seed corpus of the version_reply fuzz target under its property.
#include <gtest/gtest.h>

#include <string>

#include "version_reply_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace korvane::fuzz {
namespace {

TEST(VersionReplyFuzzCorpus, SeedsHoldTheProperty) {
  for (const auto& [path, input] : vmk_common::testing::fuzz_seeds("version_reply")) {
    const auto failure = check_version_reply(input);
    EXPECT_FALSE(failure.has_value()) << path << ": " << failure.value_or("");
  }
}

}  // namespace
}  // namespace korvane::fuzz
