// Runs the seed corpora of the frame decoder's and the record reader's fuzz targets as ordinary tests,
// under the targets' properties.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes_codec_check.hpp"
#include "toml_record_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace {

TEST(FrameDecoderFuzzCorpus, EverySeedKeepsTheProperty) {
  const auto seeds = vmk_common::testing::fuzz_seeds("bytes_codec");
  ASSERT_FALSE(seeds.empty());
  std::size_t frames = 0, too_big = 0;
  for (const auto& [path, bytes] : seeds) {
    const std::span input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(korvane_fuzz::check_bytes_codec(input), "") << path;
    if (const auto parsed = korvane_fuzz::codec_input(input); parsed && !parsed->codec.raw) {
      const auto reference = korvane_fuzz::reference_frames(parsed->stream, parsed->codec.max_frame_length);
      frames += reference.frames.size();
      too_big += reference.too_big ? 1 : 0;
    }
  }
  // The seeds reach frames and the size limit, not only cut streams.
  EXPECT_GT(frames, seeds.size() / 2);
  EXPECT_GE(too_big, 3u);
}

TEST(TomlRecordFuzzCorpus, EverySeedKeepsTheProperty) {
  const auto seeds = vmk_common::testing::fuzz_seeds("toml_record");
  ASSERT_FALSE(seeds.empty());
  std::size_t accepted = 0;
  for (const auto& [path, text] : seeds) {
    EXPECT_EQ(korvane_fuzz::check_toml_record(text), "") << path;
    vmk_common::config::Config2 record;
    if (korvane_fuzz::read_record_text_as(text, record)) ++accepted;
  }
  // The accepting paths are exercised, not only rejections.
  EXPECT_GT(accepted, seeds.size() / 2);
}

}  // namespace
