#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/console_owner.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::platform::macos {
namespace {

namespace fs = std::filesystem;
using vmk_common::testing::TempDir;
using vmk_common::testing::write_file;

TEST(ConsoleOwner, ThirdFieldOfTheFirstLineThatHasOne) {
  struct Case {
    std::string output;
    std::string expected;
  };
  const Case cases[] = {
      {"crw-------  1 501  0  0, 0 Dec 21 09:05 /dev/console\n", "501"},
      {"crw------- 1 alice staff 0, 0 Dec 21 /dev/console", "alice"},
      {"", ""},
      {"\n\n", ""},
      {"one two\n", ""},
      {"a b\nc d\n", ""},
      // Earlier lines with fewer fields are passed over.
      {"total 0\nx  y   z\n", "z"},
      // Carriage returns, tabs, vertical tabs and other Unicode white space separate fields too.
      {"a\tb\r\n", ""},
      {"a\tb\tc\r\n", "c"},
      {"a\xc2\xa0"
       "b\xe3\x80\x80"
       "c d",
       "c"},
      {"a\u2028b\u2003c", "c"},
      {"  lead   spaces  third \n", "third"},
      // Invalid UTF-8 is read as the replacement character.
      {"a b \xff\xfe\n", "\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(third_field_of_first_line(c.output), c.expected) << c.output;
  }
}

TEST(ConsoleOwner, NumericListingOfTheRealConsoleGivesItsOwner) {
  struct stat st {};
  if (::stat("/dev/console", &st) != 0) GTEST_SKIP() << "no /dev/console here";
  if (::access("/bin/ls", X_OK) != 0) GTEST_SKIP() << "no /bin/ls";
  EXPECT_EQ(get_active_username("-n"), std::to_string(st.st_uid));
}

TEST(ConsoleOwner, ArgumentsGoToTheProgramAsTheyAreWithoutAShell) {
  TempDir tmp;
  const fs::path program = tmp.path() / "list";
  const fs::path marker = tmp.path() / "marker";
  // Prints its argument count and arguments as one line of fields.
  write_file(program, "#!/bin/sh\nprintf 'n=%s %s %s\\n' \"$#\" \"$1\" \"$2\"\n");
  fs::permissions(program, fs::perms::owner_all);

  EXPECT_EQ(get_active_username("-n", program), "/dev/console");
  // The flag is the second field, the console path the third: nothing of it reached a shell.
  const std::string hostile = "-n;touch$IFS" + marker.native();
  EXPECT_EQ(get_active_username(hostile, program), "/dev/console");
  write_file(program, "#!/bin/sh\nprintf 'x y %s\\n' \"$1\"\n");
  EXPECT_EQ(get_active_username(hostile, program), hostile);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ConsoleOwner, ProgramThatCannotStartGivesTheEmptyText) {
  TempDir tmp;
  const fs::path not_executable = tmp.path() / "plain";
  write_file(not_executable, "#!/bin/sh\necho a b c\n");
  EXPECT_EQ(get_active_username("-n", tmp.path() / "absent"), "");
  EXPECT_EQ(get_active_username("-n", not_executable), "");
}

}  // namespace
}  // namespace korvane::platform::macos
