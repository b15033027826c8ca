// Replays the seed corpus of the relay_answer fuzz target under its property.
#include <gtest/gtest.h>

#include <string>

#include "relay_answer_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace korvane::fuzz {
namespace {

TEST(RelayAnswerFuzzCorpus, SeedsHoldTheProperty) {
  for (const auto& [path, input] : vmk_common::testing::fuzz_seeds("relay_answer")) {
    const auto failure = check_relay_answer(input);
    EXPECT_FALSE(failure.has_value()) << path << ": " << failure.value_or("");
  }
}

}  // namespace
}  // namespace korvane::fuzz
