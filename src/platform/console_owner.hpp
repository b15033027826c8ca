// The console-owner lookup of the root updater.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vmk_common/process_runner.hpp"

namespace korvane::platform::macos {

// Runs "/bin/ls" with `flag` and "/dev/console" and returns the third field of its output (with "-n",
// the console owner's user id in decimal); the empty text when it cannot run or prints no such field.
std::string get_active_username(std::string_view flag);
// The same with another listing program in place of "/bin/ls".
std::string get_active_username(std::string_view flag, const std::filesystem::path& program);
std::string get_active_username(std::string_view flag, const std::filesystem::path& program,
                                vmk_common::ProcessRunner& runner);

// The third white-space separated field of the first output line that has one, or the empty text.
// Invalid UTF-8 is read as U+FFFD; fields are split at runs of Unicode white space.
std::string third_field_of_first_line(std::string_view output);

}  // namespace korvane::platform::macos
