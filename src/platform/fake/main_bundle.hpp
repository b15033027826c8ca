// Test double of the main bundle: the identifier is whatever the test sets.
#pragma once

#include <mutex>

#include "platform/main_bundle.hpp"

namespace korvane::platform {

class FakeMainBundle final : public MainBundle {
 public:
  explicit FakeMainBundle(std::optional<std::string> identifier = std::nullopt)
      : id_(std::move(identifier)) {}
  std::optional<std::string> bundle_identifier() override {
    std::lock_guard lock(mutex_);
    return id_;
  }
  void set(std::optional<std::string> identifier) {
    std::lock_guard lock(mutex_);
    id_ = std::move(identifier);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> id_;
};

}  // namespace korvane::platform
