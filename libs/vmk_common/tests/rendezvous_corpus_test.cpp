// Runs the rendezvous reader's fuzz corpus as an ordinary test, with the fuzz target's property.
#include <gtest/gtest.h>

#include <span>

#include "rendezvous_message_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace {

TEST(RendezvousFuzzCorpus, EveryInputKeepsTheRoundTripProperty) {
  for (const auto& [path, bytes] : vmk_common::testing::fuzz_seeds("rendezvous_message")) {
    const std::span input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(korvane_fuzz::check_rendezvous_round_trip(input), "") << path;
  }
}

}  // namespace
