#include "platform/main_bundle.hpp"

namespace korvane::platform {
namespace {

// Linux has no application bundles, so there is never a bundle identifier to read.
class NoMainBundle final : public MainBundle {
 public:
  std::optional<std::string> bundle_identifier() override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<MainBundle> system_main_bundle() {
  static const auto bundle = std::make_shared<NoMainBundle>();
  return bundle;
}

}  // namespace korvane::platform
