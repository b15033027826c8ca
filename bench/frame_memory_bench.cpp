// Peak heap bytes of receiving and decoding one IPC frame, divided by the frame, for the shapes that
// cost the most per byte, at 16 and 64 MiB (or the sizes in MiB given as arguments).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "memory/frame_memory.hpp"

int main(int argc, char** argv) {
  using namespace korvane::ipc::memory;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {16, 64};
  std::printf("%-32s %8s %12s %s\n", "shape", "MiB", "peak/frame", "decoded");
  for (const std::size_t mib : sizes) {
    for (const Shape& shape : kShapes) {
      const FrameCost cost = receive_one(shape.payload(mib << 20));
      const bool decoded = *cost.got && cost.got->value().has_value();
      std::printf("%-32s %8zu %12.2f %s\n", shape.name, mib,
                  static_cast<double>(cost.peak) / static_cast<double>(cost.frame), decoded ? "yes" : "no");
      std::fflush(stdout);
    }
  }
  return 0;
}
