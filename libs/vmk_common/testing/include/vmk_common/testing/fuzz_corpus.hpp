// The seed corpus of a fuzz target, read for replay as a plain test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef KORVANE_FUZZ_CORPUS
#error "KORVANE_FUZZ_CORPUS must name the fuzz/corpus directory (a compile definition of the test targets)"
#endif

namespace vmk_common::testing {

// Every regular file under fuzz/corpus/<target> with its bytes, in path order so failures read the
// same on every run. A missing, empty or unreadable corpus fails the calling test: a replay over
// nothing would pass without checking anything.
inline std::vector<std::pair<std::filesystem::path, std::string>> fuzz_seeds(std::string_view target) {
  const std::filesystem::path dir = std::filesystem::path(KORVANE_FUZZ_CORPUS) / target;
  std::vector<std::pair<std::filesystem::path, std::string>> seeds;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    ADD_FAILURE() << "no corpus at " << dir;
    return seeds;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !in.is_open()) {
      ADD_FAILURE() << "cannot read seed " << entry.path();
      continue;
    }
    seeds.emplace_back(entry.path(), std::move(bytes));
  }
  std::ranges::sort(seeds);
  if (seeds.empty()) ADD_FAILURE() << "empty corpus at " << dir;
  return seeds;
}

}  // namespace vmk_common::testing
