/*
 * Finds the owner of /dev/console by running a listing program and cutting one field out of its
 * text. The shorter get_active_username overloads supply the default program and the system
 * process runner; the last one runs it and hands the output to third_field_of_first_line.
 */
#include "platform/console_owner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vmk_common/lines.hpp"
#include "vmk_common/utf8.hpp"

extern char** environ;

namespace korvane::platform::macos {
namespace {

bool is_white_space(UChar32 c) {
  return u_isUWhiteSpace(c) != 0;
}

}  // namespace

std::string third_field_of_first_line(std::string_view output) {
  const std::string text = vmk_common::utf8_lossy(output);
  // A carriage return without a line feed after it is white space below, so it needs no removing.
  for (const std::string_view line : vmk_common::split_lines(text)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
    const auto length = static_cast<int32_t>(line.size());
    int fields = 0;
    int32_t field_start = -1;
    for (int32_t i = 0; i <= length;) {
      const int32_t at = i;
      // At i == length this space stands in for a character, so a field that reaches the end of
      // the line is closed too: "a b c" gives "c".
      UChar32 c = 0x20;
      if (i < length) {
        U8_NEXT(bytes, i, length, c);
      } else {
        ++i;
      }
      if (!is_white_space(c)) {
        if (field_start < 0) field_start = at;
        continue;
      }
      // A field counts when the white space after it is met; further spaces in a run find
      // field_start at -1 and add nothing. "x  1 501 4" gives "501", while a line with two fields
      // falls through to the next.
      if (field_start >= 0 && ++fields == 3) {
        return std::string(
            line.substr(static_cast<std::size_t>(field_start), static_cast<std::size_t>(at - field_start)));
      }
      field_start = -1;
    }
  }
  return {};
}

std::string get_active_username(std::string_view flag) {
  return get_active_username(flag, "/bin/ls");
}

std::string get_active_username(std::string_view flag, const std::filesystem::path& program) {
  return get_active_username(flag, program, *vmk_common::system_process_runner());
}

std::string get_active_username(std::string_view flag, const std::filesystem::path& program,
                                vmk_common::ProcessRunner& runner) {
  auto output = runner.run(program.native(), {std::string(flag), "/dev/console"});
  if (!output) return {};
  return third_field_of_first_line(output->out);
}

}  // namespace korvane::platform::macos
