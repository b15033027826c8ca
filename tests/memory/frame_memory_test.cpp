// What receiving and decoding one large IPC frame costs in memory, counted by replacing the global
// allocation functions in this binary of its own: the peak of live heap bytes while one frame is
// read from a socket and decoded, beyond what the test itself holds, for the shapes of text that cost
// the most per byte. The JSON reader's document is held to the same kind of bound.
#include "memory/frame_memory.hpp"

#include <gtest/gtest.h>

#include "vmk_common/json_reader.hpp"

namespace korvane::ipc::memory {
namespace {

class FrameMemory : public ::testing::TestWithParam<Shape> {};

// Receiving and decoding one 16 MiB frame: the frame itself, what the message holds, and a small
// multiple of the frame besides, at most three frames in all whatever the shape.
TEST_P(FrameMemory, ReceiveAndDecodeStayWithinThreeFrames) {
  const Shape& shape = GetParam();
  const FrameCost cost = receive_one(shape.payload(std::size_t{16} << 20));
  ASSERT_TRUE(*cost.got) << cost.got->error().text;
  EXPECT_EQ(cost.got->value().has_value(), shape.decodes);
  std::printf("%-32s peak %.2f x the frame\n", shape.name,
              static_cast<double>(cost.peak) / static_cast<double>(cost.frame));
  EXPECT_LE(cost.peak, 3 * cost.frame) << shape.name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, FrameMemory, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// The reader's document: with a depth limit it stops at the first container past it, so a deep
// text costs little more than its string storage; without one, nodes stay a bounded multiple of
// the text, well-formed or not.
TEST(DocumentMemory, DepthLimitStopsEarlyAndNodesStayBounded) {
  constexpr std::size_t n = std::size_t{4} << 20;
  const std::string deep = std::string(n, '[') + std::string(n, ']');
  const std::size_t limited =
      peak_during([&] { EXPECT_FALSE(vmk_common::json::Document::parse(deep, 127)); });
  EXPECT_LE(limited, deep.size() + (std::size_t{1} << 16));

  const std::string unclosed(n, '[');
  const std::size_t malformed =
      peak_during([&] { EXPECT_FALSE(vmk_common::json::Document::parse(unclosed)); });
  EXPECT_LE(malformed, 20 * unclosed.size());
}

}  // namespace
}  // namespace korvane::ipc::memory
