#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "peer.hpp"
#include "vmk_common/process_runner.hpp"
#include "vmk_common/remove_tree.hpp"

namespace vmk_common {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;

TEST(ProcessRunner, ArgumentsReachTheProgramUnchangedAndOutputIsCaptured) {
  TempDir tmp;
  const auto script = tmp.write("show", "#!/bin/sh\nprintf '%s|' \"$@\"\necho err >&2\nexit 3\n");
  fs::permissions(script, fs::perms::owner_all);
  const std::string hostile = "$(touch " + (tmp.path() / "marker").native() + ")";
  auto out = SpawnProcessRunner().run(script.native(), {"a b", hostile, ""});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->out, "a b|" + hostile + "||");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->success());
  EXPECT_FALSE(fs::exists(tmp.path() / "marker"));
}

TEST(ProcessRunner, SignalsMissingAndRelativePrograms) {
  TempDir tmp;
  const auto script = tmp.write("die", "#!/bin/sh\nkill -KILL $$\n");
  fs::permissions(script, fs::perms::owner_all);
  auto killed = SpawnProcessRunner().run(script.native(), {});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_EQ(killed->signal, SIGKILL);

  auto missing = SpawnProcessRunner().run((tmp.path() / "absent").native(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // A bare name would be looked up nowhere on purpose.
  auto relative = SpawnProcessRunner().run("true", {});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind, ErrorKind::InvalidInput);
}

TEST(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "file") << "precious";
  const fs::path tree = tmp.path() / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  std::ofstream(tree / "a" / "b" / "file") << "x";
  fs::create_directory_symlink(outside, tree / "a" / "link-to-dir");
  fs::create_symlink(outside / "keep" / "file", tree / "link-to-file");
  ASSERT_EQ(::mkfifo((tree / "a" / "fifo").c_str(), 0600), 0);

  ASSERT_TRUE(remove_tree_nofollow(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  EXPECT_TRUE(remove_tree_nofollow(tree)) << "a missing tree is removed already";

  // A link given as the tree itself is removed as a link.
  fs::create_directory_symlink(outside, tmp.path() / "alias");
  ASSERT_TRUE(remove_tree_nofollow(tmp.path() / "alias"));
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  EXPECT_FALSE(remove_tree_nofollow(tmp.path() / ".."));
}

TEST(RemoveTree, AnEntryAloneLeavesAFullDirectory) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "full" / "inner");
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto kept = remove_entry_at(dir, "full", false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().step, RemoveEntryFailure::Step::Remove);
  EXPECT_EQ(kept.error().err, ENOTEMPTY);
  EXPECT_TRUE(remove_entry_at(dir, "full", true));
  EXPECT_TRUE(remove_entry_at(dir, "never-there", false));
  ::close(dir);
  EXPECT_FALSE(fs::exists(tmp.path() / "full"));
}

}  // namespace
}  // namespace vmk_common
