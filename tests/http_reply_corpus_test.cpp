// Replays the seed corpus of the http_reply fuzz target under its property.
#include <gtest/gtest.h>

#include <string>

#include "http_reply_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace korvane::fuzz {
namespace {

TEST(HttpReplyFuzzCorpus, SeedsHoldTheProperty) {
  for (const auto& [path, input] : vmk_common::testing::fuzz_seeds("http_reply")) {
    const auto failure = check_http_reply(input);
    EXPECT_FALSE(failure.has_value()) << path << ": " << failure.value_or("");
  }
}

}  // namespace
}  // namespace korvane::fuzz
