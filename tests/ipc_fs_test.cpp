/*
 * Runs the helpers for the IPC channel directory, its socket entry and its pid file against a real
 * temporary directory, checking modes, owners and exact error texts. Most tests begin with
 * prepare_ipc_parent_dir, because scrubbing, socket removal and pid files work inside the
 * directory it makes. Its bool result is false for a directory it has just created and true when
 * an existing one had to be corrected. Expected owners come from the effective uid, so no account
 * is assumed; only the takeover test has to run as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/ipc_fs.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::ipc {
namespace {

using vmk_common::testing::file_mode;
using vmk_common::testing::TempDir;
using vmk_common::testing::write_file;

uid_t owner_of(const std::filesystem::path& p) {
  // lstat describes the entry itself, so a link would give its own owner and not that of its
  // target.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_uid;
}

class IpcFs : public ::testing::Test {
 protected:
  // Only the path is built here. Each test puts what it needs at that path: nothing, a directory,
  // a link or a plain file.
  std::filesystem::path dir() const { return tmp.path() / "Korvane-service"; }
  std::string socket() const { return (dir() / "ipc_service").native(); }
  TempDir tmp;
};

TEST_F(IpcFs, CreatesAndRepairsTheChannelDirectory) {
  auto created = prepare_ipc_parent_dir("_service", socket(), ::geteuid());
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_FALSE(*created);
  // With 0711 other users can pass through to a socket whose name they know, but cannot list the
  // directory.
  EXPECT_EQ(file_mode(dir()), 0711u);

  ::chmod(dir().c_str(), 0755);
  auto repaired = prepare_ipc_parent_dir("_service", socket(), ::geteuid());
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(*repaired);
  EXPECT_EQ(file_mode(dir()), 0711u);

  // Per-user channels are private.
  const auto user_socket = (tmp.path() / "Korvane-501" / "ipc").native();
  ASSERT_TRUE(prepare_ipc_parent_dir("", user_socket, ::geteuid()));
  EXPECT_EQ(file_mode(tmp.path() / "Korvane-501"), 0700u);
}

TEST_F(IpcFs, RefusesLinksForeignOwnersAndNonDirectories) {
  std::filesystem::create_directory(tmp.path() / "real");
  // The link leads to a proper directory owned by the caller, so an open that followed it would
  // succeed. Only the no-follow open makes this fail.
  std::filesystem::create_directory_symlink(tmp.path() / "real", dir());
  auto linked = prepare_ipc_parent_dir("_service", socket(), ::geteuid());
  ASSERT_FALSE(linked);
  // Only the text up to "err=" is compared, which leaves the system's wording for a refused link
  // open.
  EXPECT_TRUE(linked.error().text.starts_with(
      "failed to open ipc parent dir (no-follow): postfix=_service, parent=" + dir().native() + ", err="))
      << linked.error().text;

  // This removes the link and leaves "real" alone, which frees the name for a plain directory.
  std::filesystem::remove(dir());
  std::filesystem::create_directory(dir());
  // Another server identity than the directory's owner (and no root to take it over).
  auto foreign = prepare_ipc_parent_dir("_service", socket(), ::geteuid() + 1000);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, vmk_common::ErrorKind::PermissionDenied);
  EXPECT_EQ(foreign.error().text, "unsafe ipc parent owner, postfix=_service, expected uid " +
                                      std::to_string(::geteuid() + 1000) + ", got " +
                                      std::to_string(::geteuid()) + ": " + dir().native());

  std::filesystem::remove(dir());
  write_file(dir(), "not a directory");
  auto file = prepare_ipc_parent_dir("_service", socket(), ::geteuid());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "failed to open ipc parent dir (no-follow): postfix=_service, parent=" +
                                   dir().native() + ", err=Not a directory");

  // A bare name has no directory part that could be prepared.
  auto bad = prepare_ipc_parent_dir("_service", "ipc_service", ::geteuid());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid ipc path: ipc_service");
}

TEST_F(IpcFs, RootTakesOverAForeignProtectedDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::filesystem::create_directory(dir());
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  // The "_service" postfix is what allows the takeover: the same foreign owner is refused below,
  // where the postfix is empty.
  auto taken = prepare_ipc_parent_dir("_service", socket(), 0);
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_TRUE(*taken);
  EXPECT_EQ(owner_of(dir()), 0u);

  // A per-user channel is not taken over.
  const auto user_dir = tmp.path() / "Korvane-0";
  std::filesystem::create_directory(user_dir);
  ASSERT_EQ(::chown(user_dir.c_str(), 65534, 65534), 0);
  auto refused = prepare_ipc_parent_dir("", (user_dir / "ipc").native(), 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().text.starts_with("unsafe ipc parent owner, postfix=, expected uid 0, got 65534"));
}

TEST_F(IpcFs, ScrubAndStaleSocketRemoveEntriesNotLinkTargets) {
  ASSERT_TRUE(prepare_ipc_parent_dir("_service", socket(), ::geteuid()));
  const auto victim = tmp.path() / "victim";
  write_file(victim, "keep");
  std::filesystem::create_symlink(victim, dir() / "ipc_service");
  // A directory sits where the pid file would be, so scrubbing has to cope with more than plain
  // files.
  std::filesystem::create_directory(dir() / "ipc_service.pid");
  ASSERT_TRUE(scrub_ipc_parent_dir("_service", socket()));
  // exists() on the path alone would follow the link; symlink_status looks at the entry itself, so
  // a link left behind would be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir() / "ipc_service")));
  EXPECT_FALSE(std::filesystem::exists(dir() / "ipc_service.pid"));
  EXPECT_EQ(vmk_common::testing::read_file(victim), "keep");
  ASSERT_TRUE(scrub_ipc_parent_dir("_service", socket())) << "nothing left to remove is fine";

  write_file(dir() / "ipc_service", "stale");
  ASSERT_TRUE(remove_stale_socket(socket()));
  EXPECT_FALSE(std::filesystem::exists(dir() / "ipc_service"));
  EXPECT_TRUE(remove_stale_socket((tmp.path() / "missing" / "ipc").native()))
      << "no directory: nothing to do";

  const int fd = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY);
  // Entry names are resolved against the directory descriptor, so a slash would reach past the
  // directory's own entries.
  auto slash = remove_parent_entry(fd, "P", "a/b");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().text, "invalid ipc parent entry name (contains '/'): parent=P, entry=a/b");
  // The explicit length keeps the nul and the "b" after it in the view; a plain literal would end
  // at "a".
  auto nul = remove_parent_entry(fd, "P", std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  // The length 50 takes in the embedded nul and the final "b" of the literal.
  EXPECT_EQ(nul.error().text, std::string("invalid ipc parent entry name: parent=P, entry=a\0b", 50) +
                                  ", err=nul byte found in provided data at position: 1");
  ::close(fd);
}

TEST_F(IpcFs, PidFileReadAndWrite) {
  ASSERT_TRUE(prepare_ipc_parent_dir("_service", socket(), ::geteuid()));
  const std::string pid_path = get_pid_file_path(socket());
  EXPECT_EQ(pid_path, socket() + ".pid");

  // Blanks around the number and a leading plus are accepted, while zero, a minus sign, an empty
  // file and a second number give no pid.
  struct Case {
    const char* content;
    std::optional<std::uint64_t> pid;
  } cases[] = {{"  4242\n", 4242},     {"+7", 7},          {"0", std::nullopt},
               {"abc", std::nullopt},  {"", std::nullopt}, {"-3", std::nullopt},
               {"12 34", std::nullopt}};
  for (const auto& c : cases) {
    write_file(pid_path, c.content);
    EXPECT_EQ(read_pid_file(pid_path), c.pid) << c.content;
  }

  // With the umask at zero, the 0600 expected below can come only from write_pid_file and not from
  // the process's own mask.
  const mode_t old = ::umask(0);
  // The old content is longer than the new pid: without truncation, writing 1234 over it would
  // leave 123499999.
  write_file(pid_path, "999999999");
  ::chmod(pid_path.c_str(), 0666);
  ASSERT_TRUE(write_pid_file(pid_path, ::geteuid(), 1234));
  ::umask(old);
  EXPECT_EQ(vmk_common::testing::read_file(pid_path), "1234");
  EXPECT_EQ(file_mode(pid_path), 0600u);
  EXPECT_EQ(read_pid_file(pid_path), 1234u);

  auto mismatch = write_pid_file(pid_path, ::geteuid() + 1, 1);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text, "pid file owner mismatch: expected uid " +
                                       std::to_string(::geteuid() + 1) + ", got " +
                                       std::to_string(::geteuid()) + " for '" + pid_path + "'");

  // A link in place of the pid file is neither followed on read nor on write.
  std::filesystem::remove(pid_path);
  const auto target = tmp.path() / "target";
  write_file(target, "77");
  std::filesystem::create_symlink(target, pid_path);
  // The target holds 77, a valid pid, so a read that followed the link would return it.
  EXPECT_EQ(read_pid_file(pid_path), std::nullopt);
  auto linked = write_pid_file(pid_path, ::geteuid(), 1);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().text.starts_with("failed to open pid file with no-follow '" + pid_path + "': "));
  EXPECT_EQ(vmk_common::testing::read_file(target), "77");
}

}  // namespace
}  // namespace korvane::ipc
