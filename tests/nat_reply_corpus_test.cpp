// Replays the seed corpus of the nat_reply fuzz target under its property.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "nat_reply_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace korvane::fuzz {
namespace {

TEST(NatReplyFuzzCorpus, SeedsHoldTheProperty) {
  for (const auto& [path, input] : vmk_common::testing::fuzz_seeds("nat_reply")) {
    const auto failure =
        check_nat_reply(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    EXPECT_FALSE(failure.has_value()) << path << ": " << failure.value_or("");
  }
}

}  // namespace
}  // namespace korvane::fuzz
