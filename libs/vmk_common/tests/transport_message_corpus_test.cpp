// Runs the seed corpora of the WebSocket message and WebRTC fragment fuzz targets as ordinary tests,
// under the targets' properties.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmk_common/testing/fuzz_corpus.hpp"
#include "webrtc_fragments_check.hpp"
#include "websocket_message_check.hpp"

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WebSocketMessageFuzzCorpus, EverySeedKeepsTheProperty) {
  const auto seeds = vmk_common::testing::fuzz_seeds("websocket_message");
  ASSERT_FALSE(seeds.empty());
  korvane_fuzz::WsCounts counts;
  for (const auto& [path, input] : seeds)
    EXPECT_EQ(korvane_fuzz::check_websocket_message(bytes(input), &counts), "") << path;
  // The seeds open sealed frames and refuse forged ones and text, not only pass plain bytes.
  EXPECT_GE(counts.opened, 5u);
  EXPECT_GE(counts.refused_sealed, 5u);
  EXPECT_GE(counts.refused_text, 1u);
  EXPECT_GE(counts.plain, 3u);
}

TEST(WebRtcFragmentsFuzzCorpus, EverySeedKeepsTheProperty) {
  const auto seeds = vmk_common::testing::fuzz_seeds("webrtc_fragments");
  ASSERT_FALSE(seeds.empty());
  std::size_t messages = 0, several = 0, errors = 0;
  for (const auto& [path, input] : seeds) {
    EXPECT_EQ(korvane_fuzz::check_webrtc_fragments(bytes(input)), "") << path;
    const auto parsed = korvane_fuzz::fragment_input(bytes(input));
    if (!parsed) continue;
    for (const auto& o : korvane_fuzz::reference_outcomes(*parsed)) {
      if (o.message) ++messages;
      if (o.message && o.message->size() > vmk_common::webrtc_fragment_payload) ++several;
      if (!o.error.empty()) ++errors;
    }
  }
  // Whole messages of one and of several fragments, and each kind of refusal.
  EXPECT_GE(messages, 10u);
  EXPECT_GE(several, 3u);
  EXPECT_GE(errors, 5u);
}

}  // namespace
