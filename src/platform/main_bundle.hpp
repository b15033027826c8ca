// The application bundle the running executable belongs to.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace korvane::platform {

class MainBundle {
 public:
  virtual ~MainBundle() = default;
  // The bundle identifier as UTF-8 text; none when there is no main bundle, it has no identifier, or
  // the identifier has no UTF-8 form.
  virtual std::optional<std::string> bundle_identifier() = 0;
};

// The bundle of this process as the system sees it.
std::shared_ptr<MainBundle> system_main_bundle();

}  // namespace korvane::platform
