// Runs the rendezvous reader's fuzz corpus as an ordinary test, with the fuzz target's property.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "rendezvous_message_check.hpp"

namespace {

TEST(RendezvousFuzzCorpus, EveryInputKeepsTheRoundTripProperty) {
  const std::filesystem::path dir = std::filesystem::path(KORVANE_FUZZ_CORPUS) / "rendezvous_message";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    EXPECT_EQ(korvane_fuzz::check_rendezvous_round_trip(input), "") << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0u) << "empty corpus at " << dir;
}

}  // namespace
