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

namespace vmk_common::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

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
