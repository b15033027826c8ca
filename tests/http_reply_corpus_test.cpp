// Replays the seed corpus of the http_reply fuzz target under its property.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "http_reply_check.hpp"

namespace korvane::fuzz {
namespace {

TEST(HttpReplyFuzzCorpus, SeedsHoldTheProperty) {
  const std::filesystem::path dir = std::filesystem::path(KORVANE_FUZZ_CORPUS) / "http_reply";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ++files;
    const auto failure = check_http_reply(input);
    EXPECT_FALSE(failure.has_value()) << entry.path() << ": " << failure.value_or("");
  }
  EXPECT_GT(files, 0u) << "empty corpus at " << dir;
}

}  // namespace
}  // namespace korvane::fuzz
