// Runs the seed corpora of the frame-opening and key-exchange fuzz targets as ordinary tests, under the
// targets' properties.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "frame_decrypt_check.hpp"
#include "key_exchange_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(FrameDecryptFuzzCorpus, EverySeedKeepsTheProperty) {
  const auto seeds = vmk_common::testing::fuzz_seeds("frame_decrypt");
  ASSERT_FALSE(seeds.empty());
  for (const auto& [path, bytes] : seeds)
    EXPECT_EQ(korvane_fuzz::check_frame_decrypt(bytes_of(bytes)), "") << path;
}

TEST(KeyExchangeFuzzCorpus, EverySeedKeepsTheProperty) {
  const auto seeds = vmk_common::testing::fuzz_seeds("key_exchange");
  ASSERT_FALSE(seeds.empty());
  std::size_t secured = 0;
  std::set<std::string> refusals;
  for (const auto& [path, bytes] : seeds) {
    EXPECT_EQ(korvane_fuzz::check_key_exchange(bytes_of(bytes)), "") << path;
    const auto input = korvane_fuzz::kx_input(bytes_of(bytes));
    const auto outcome = korvane_fuzz::kx_expected(input.bytes(), korvane_fuzz::kx_server());
    if (const auto* done = std::get_if<bool>(&outcome)) {
      secured += *done ? 1 : 0;
    } else {
      refusals.insert(std::get<std::string>(outcome));
    }
  }
  // The seeds reach a secured stream and every refusal of the exchange, not only cut streams.
  EXPECT_GE(secured, 4u);
  EXPECT_EQ(refusals.size(), 7u);
}

}  // namespace
