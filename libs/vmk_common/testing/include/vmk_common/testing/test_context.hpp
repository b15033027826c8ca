// A configuration context for tests: a fresh temporary home directory and fake platform services.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "vmk_common/context.hpp"
#include "vmk_common/platform/fake.hpp"
#include "vmk_common/testing/files.hpp"

namespace vmk_common::testing {

// Fake platform + temporary HOME + a Context built on them. The context is created on first use so a
// test can adjust the fakes (machine id, interfaces, ...) beforehand.
class TestContext {
 public:
  TestContext() { fakes.users->home = home_.path(); }

  Context& context() {
    std::lock_guard lock(mutex_);
    if (!context_) context_ = std::make_unique<Context>(fakes.platform());
    return *context_;
  }
  Context* operator->() { return &context(); }
  // Drops the context (as a process restart would); files stay.
  void restart() {
    std::lock_guard lock(mutex_);
    context_.reset();
  }

  const std::filesystem::path& home() const { return home_.path(); }

  platform::FakePlatform fakes;

 private:
  TempDir home_;
  std::mutex mutex_;
  std::unique_ptr<Context> context_;
};

}  // namespace vmk_common::testing
