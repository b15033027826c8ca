// The Linux extended-attribute copy on real files.
#include "platform/linux/file_attributes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "vmk_common/unique_fd.hpp"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// Lists the names on the file, then reads each value by path with plain system calls, so the check
// does not lean on the class under test. A failed listing and a file without attributes both give
// an empty map.
std::map<std::string, std::string> attributes_of(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::string names(4096, '\0');
  const ssize_t listed = ::listxattr(path.c_str(), names.data(), names.size());
  if (listed <= 0) return out;
  names.resize(static_cast<std::size_t>(listed));
  for (std::size_t at = 0; at < names.size();) {
    // The kernel returns the names back to back, each ended by a NUL: "user.a", "user.b" puts at
    // on 0, 7 and then 14, the end.
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    std::string value(4096, '\0');
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // An unreadable value, such as one over 4096 bytes, leaves its name out of the map.
    if (got < 0) continue;
    value.resize(static_cast<std::size_t>(got));
    out[name] = value;
  }
  return out;
}

TEST(LinuxFileAttributes, EveryExtendedAttributeOfTheOpenFileIsCopied) {
  std::string templ = "/tmp/file-attributes-test-XXXXXX";
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  const fs::path from = dir / "from";
  const fs::path to = dir / "to";
  vmk_common::UniqueFd source(::open(from.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  vmk_common::UniqueFd target(::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(source.get(), 0);
  ASSERT_GE(target.get(), 0);

  // The binary value starts with a NUL, so it needs its explicit length of 3 to avoid becoming
  // empty.
  const std::map<std::string, std::string> given = {
      {"user.korvane.text", "com.pellam.korvane"},
      {"user.korvane.binary", std::string("\x00\xff\x01", 3)},
      {"user.korvane.empty", ""},
  };
  for (const auto& [name, value] : given) {
    if (::fsetxattr(source.get(), name.c_str(), value.data(), value.size(), 0) != 0) {
      // Saved first because remove_all may change errno.
      const int err = errno;
      fs::remove_all(dir);
      GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(err);
    }
  }
  LinuxFileAttributes().copy_extended_attributes(source.get(), target.get());
  // Whole maps are compared, so an extra attribute fails as well as a missing one.
  EXPECT_EQ(attributes_of(to), given);

  EXPECT_FALSE(LinuxFileAttributes().has_access_control_list(from));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::platform
