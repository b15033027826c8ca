#include "platform/console_owner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
    const auto length = static_cast<int32_t>(line.size());
    int fields = 0;
    int32_t field_start = -1;
    for (int32_t i = 0; i <= length;) {
      const int32_t at = i;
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
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

  std::string arg0 = program.filename().native();
  std::string arg1(flag);
  std::string arg2 = "/dev/console";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return {};
  }

  std::string output;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return third_field_of_first_line(output);
}

}  // namespace korvane::platform::macos
