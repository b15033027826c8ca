// Runs the seed corpora of the frame decoder's and the record reader's fuzz targets as ordinary tests,
// under the targets' properties.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bytes_codec_check.hpp"
#include "toml_record_check.hpp"

namespace {

std::vector<std::pair<std::filesystem::path, std::string>> corpus(std::string_view name) {
  const std::filesystem::path dir = std::filesystem::path(KORVANE_FUZZ_CORPUS) / name;
  std::vector<std::pair<std::filesystem::path, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(entry.path(), std::string{std::istreambuf_iterator<char>(in), {}});
  }
  return out;
}

TEST(FrameDecoderFuzzCorpus, EverySeedKeepsTheProperty) {
  const auto seeds = corpus("bytes_codec");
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
  const auto seeds = corpus("toml_record");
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
