/*
 * Reads process entries from the text files and links below a /proc directory, and the console
 * user from the owner of a device file. snapshot() walks the numeric directories and has entry()
 * build each record; the status file decides whether a process exists, and the other details may
 * be absent.
 */
#include "platform/linux/process.hpp"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace korvane::platform {
namespace {

// A file that cannot be opened gives an empty string, which callers take as absence.
std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The leading line feed ties the match to the start of a line, and 5 is the length of "\nUid:".
// The first number is the real uid: "Uid:\t1000\t0\t0\t0" gives 1000.
std::optional<uid_t> real_uid_from_status(const std::string& status) {
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(status.substr(at + 5));
  unsigned long uid = 0;
  if (!(fields >> uid)) return std::nullopt;
  return static_cast<uid_t>(uid);
}

// The kernel ends the name with a line feed, so an empty read means there is no such process.
std::optional<std::string> short_name(const std::filesystem::path& process_dir) {
  std::string name = read_small_file(process_dir / "comm");
  if (name.empty()) return std::nullopt;
  if (name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

std::optional<std::string> LinuxProcessTable::process_name(pid_t pid) {
  return short_name(proc_ / std::to_string(pid));
}

std::optional<ProcessEntry> LinuxProcessTable::entry(pid_t pid) const {
  const auto dir = proc_ / std::to_string(pid);
  const std::string status = read_small_file(dir / "status");
  if (status.empty()) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  e.uid = real_uid_from_status(status);
  e.name = short_name(dir).value_or(std::string());
  std::error_code ec;
  e.exe = std::filesystem::read_symlink(dir / "exe", ec);
  // The link of another user's process may be unreadable; the entry is kept with an empty path.
  if (ec) e.exe.clear();
  const std::string cmdline = read_small_file(dir / "cmdline");
  // Arguments end in NUL bytes: "ls\0-l\0" gives "ls" from 0 and "-l" from 3, then start is 6, the
  // size, and the loop ends. Empty arguments are kept.
  for (std::size_t start = 0; start < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', start);
    e.cmdline.push_back(cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return e;
}

std::vector<ProcessEntry> LinuxProcessTable::snapshot() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(proc_, ec)) {
    const std::string name = item.path().filename();
    pid_t pid = 0;
    const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number, so "12ab" is skipped as "self" is.
    if (err != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    // A process that ended after its directory was listed has no status left and is dropped.
    if (auto e = entry(pid)) out.push_back(std::move(*e));
  }
  return out;
}

vmk_common::Result<uid_t> DeviceConsoleUser::console_uid() {
  struct stat st {};
  if (::stat(device_.c_str(), &st) != 0)
    return std::unexpected(vmk_common::Error::last_os_error(device_.native()));
  return st.st_uid;
}

}  // namespace korvane::platform
