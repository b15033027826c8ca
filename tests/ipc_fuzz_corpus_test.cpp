// Replays the seed corpora of the data_from_json and connection_receive fuzz targets under their
// properties, and the read loop's property for generated inputs of about 1 MiB.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "asio_support.hpp"
#include "connection_receive_check.hpp"
#include "data_from_json_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace korvane::fuzz {
namespace {

TEST(IpcFuzzCorpus, DataFromJsonSeedsHoldTheProperty) {
  const auto seeds = vmk_common::testing::fuzz_seeds("data_from_json");
  std::size_t accepted = 0;
  for (const auto& [path, input] : seeds) {
    if (ipc::data_from_json(input)) ++accepted;
    const auto failure = check_data_from_json(input);
    EXPECT_FALSE(failure.has_value()) << path << ": " << failure.value_or("");
  }
  // The corpus exercises the accepting paths, not only rejections.
  EXPECT_GT(accepted, seeds.size() / 4);
}

// Inputs whose decoded value is not what it re-encodes to on its face: a key given twice, an
// infinite coordinate, data that is never written.
TEST(IpcFuzzCorpus, PropertyHoldsForLossyButValidInputs) {
  for (const char* input :
       {R"({"t":"Options","c":{"a":"1","a":"2"}})",
        R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1e39,"y":0,"argb":0,"btns":0,"text":""}}]})",
        R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"data":[1],"compressed":true,"conn_id":3}})",
        R"({"c":[{"id":7,"salt":[1]},{"nat_type":"x"}],"t":"SyncConfig"})"}) {
    EXPECT_FALSE(check_data_from_json(input).has_value()) << input;
  }
}

TEST(IpcFuzzCorpus, ConnectionReceiveSeedsHoldTheProperty) {
  for (const auto& [path, input] : vmk_common::testing::fuzz_seeds("connection_receive")) {
    const std::string failure = check_connection_receive(
        std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    EXPECT_TRUE(failure.empty()) << path << ": " << failure;
  }
}

// Inputs too large to keep in the corpus: frames of about 1 MiB in pieces of 64 KiB (control byte
// 0x7F) and of 1 KiB (0x40), past the point where the read loop yields.
TEST(IpcFuzzCorpus, ConnectionReceiveHoldsForMegabyteFrames) {
  const std::size_t n = std::size_t{1} << 20;
  std::string zeros = "[";
  for (std::size_t i = 0; i < n / 2; ++i)
    zeros += "0,";
  zeros += "0]";
  const std::string payloads[] = {
      R"({"t":"ChatMessage","c":{"text":")" + std::string(n, 'x') + R"("}})",
      zeros,
      R"({"x":)" + zeros + R"(,"t":"Close"})",
      std::string(n / 2, '[') + std::string(n / 2, ']'),
  };
  for (const std::uint8_t control : {std::uint8_t{0x7F}, std::uint8_t{0x40}}) {
    for (const std::string& payload : payloads) {
      std::string input(1, static_cast<char>(control));
      input += korvane::testing::frame(payload) + korvane::testing::frame(R"({"t":"Close"})");
      const std::string failure = check_connection_receive(
          std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
      EXPECT_TRUE(failure.empty()) << payload.substr(0, 16) << ": " << failure;
    }
  }
}

}  // namespace
}  // namespace korvane::fuzz
