// Replays the seed corpus of the relay_answer fuzz target under its property.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "relay_answer_check.hpp"

namespace korvane::fuzz {
namespace {

TEST(RelayAnswerFuzzCorpus, SeedsHoldTheProperty) {
  const std::filesystem::path dir = std::filesystem::path(KORVANE_FUZZ_CORPUS) / "relay_answer";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ++files;
    const auto failure = check_relay_answer(input);
    EXPECT_FALSE(failure.has_value()) << entry.path() << ": " << failure.value_or("");
  }
  EXPECT_GT(files, 0u) << "empty corpus at " << dir;
}

}  // namespace
}  // namespace korvane::fuzz
