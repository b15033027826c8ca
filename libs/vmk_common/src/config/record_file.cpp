/*
 * Reads and writes configuration records as whole TOML files and takes typed values out of the
 * parsed tables. Reading yields the text and, on request, a stamp of device, inode, size and
 * modification time, by which a later change can be noticed; parsing is a separate step. Writing
 * goes through a temporary file whose name carries the writer's process id. The cleanup reads that
 * id back to find leftovers of processes that have ended, so the forming and the parsing of the
 * name must change together.
 */
#include "vmk_common/config/record_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>

#include "vmk_common/unique_fd.hpp"
#include "vmk_common/utf8.hpp"

namespace vmk_common::config {
namespace {

constexpr std::string_view kTarget = "vmk_common::config";

// The target with its ".toml" extension replaced by process, thread and clock.
std::string temporary_name(const std::filesystem::path& path, unsigned attempt) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, whose minus sign the cleanup would not accept
  // as digits; the attempt number stands in for it.
  const std::string stamp = nanos >= 0 ? std::to_string(nanos) : std::to_string(attempt);
  return path.stem().native() + "." + std::to_string(::getpid()) + "_" + current_thread_tag() + "_" + stamp;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's process id when `name` is stem + "." + pid + "_" + thread + "_" + stamp, as
// `temporary_name` forms it.
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view stem) {
  // The character after the stem must be a dot, so with stem "desk" a file "desk2.4711_12_99"
  // belongs to another record.
  if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '.') return std::nullopt;
  const std::string_view rest = name.substr(stem.size() + 1);
  const auto first = rest.find('_');
  // The second search is skipped when the first found nothing, since npos + 1 wraps to 0 and would
  // search from the start. In "4711_12_99" the underscores are at 4 and 7, which leaves 4711, 12
  // and 99.
  const auto second = first == std::string_view::npos ? first : rest.find('_', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, first);
  if (!all_digits(pid_text) || !all_digits(rest.substr(first + 1, second - first - 1)) ||
      !all_digits(rest.substr(second + 1))) {
    return std::nullopt;
  }
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // Digits too large for a pid are refused, and so is 0, which kill would take as the caller's own
  // process group.
  if (ec != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// EPERM: it runs under another user, which still counts.
bool process_runs(pid_t pid) {
  // Signal 0 delivers nothing and only tests for existence. A pid since reused by another process
  // also counts as running, so its leftover file is kept.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string ConfigFileError::text() const {
  switch (kind) {
    case ConfigFileErrorKind::BadToml:
      return "Bad TOML data";
    case ConfigFileErrorKind::CreateDirectory:
      return "Failed to create directory";
    case ConfigFileErrorKind::Load:
      return "Failed to load configuration file";
    case ConfigFileErrorKind::BadDirectory:
      return "Bad configuration directory: " + detail;
    case ConfigFileErrorKind::Serialize:
      return "Failed to serialize configuration data into TOML";
    case ConfigFileErrorKind::Write:
      return "Failed to write configuration file";
    case ConfigFileErrorKind::Read:
      return "Failed to read configuration file";
    case ConfigFileErrorKind::Open:
      return "Failed to open configuration file";
    case ConfigFileErrorKind::Permissions:
      return "Failed to set configuration file permissions";
  }
  return "Bad TOML data";
}

// Replacing a file by rename normally brings a new inode, so the stamp differs even when size and
// time happen to agree.
FileStamp file_stamp(const struct stat& status) {
#ifdef __APPLE__
  const struct timespec& mtime = status.st_mtimespec;
#else
  const struct timespec& mtime = status.st_mtim;
#endif
  return FileStamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                   static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(mtime.tv_sec),
                   static_cast<std::int64_t>(mtime.tv_nsec)};
}

std::optional<FileStamp> current_file_stamp(const std::filesystem::path& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  return file_stamp(status);
}

// A missing file is no error: the result then holds an empty optional, while an empty file gives
// an empty string. The stamp is set only on success.
Expected<std::optional<std::string>, ConfigFileError> read_record_text(const std::filesystem::path& path,
                                                                       std::optional<FileStamp>* stamp) {
  if (stamp != nullptr) stamp->reset();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR || path.empty()) return std::optional<std::string>{};
    return std::unexpected(ConfigFileError{ConfigFileErrorKind::Load, {}});
  }
  // Taken before reading: a change while the text is read then shows as a different stamp later.
  std::optional<FileStamp> before;
  // fstat asks about the open descriptor, so the stamp describes the file being read even if
  // another has taken its path meanwhile.
  if (struct stat status{}; stamp != nullptr && ::fstat(fd.get(), &status) == 0) before = file_stamp(status);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the read is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(ConfigFileError{ConfigFileErrorKind::Read, {}});
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::unexpected(ConfigFileError{ConfigFileErrorKind::Read, {}});
  // A file that grew or shrank during the read gives a text of another length. No stamp is handed
  // out then, so the caller cannot take this text for the current state.
  if (before && before->size == static_cast<std::int64_t>(text.size())) *stamp = before;
  return std::optional<std::string>(std::move(text));
}

Expected<toml::table, ConfigFileError> parse_record_text(std::string_view text) {
  // Drops a leading UTF-8 byte order mark, which is three bytes long.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::unexpected(ConfigFileError{ConfigFileErrorKind::BadToml, {}});
  }
}

void log_load_failure(const std::filesystem::path& path, const ConfigFileError& error) {
  VMK_ERROR(kTarget, "Failed to load config '{}': {}", path.native(), error.text());
}

void log_store_failure(std::string_view suffix, const ConfigFileError& error) {
  VMK_ERROR(kTarget, "Failed to store {} config: {}", suffix, error.text());
}

Expected<std::optional<FileStamp>, ConfigFileError> write_record_text(
    const std::filesystem::path& path, std::string_view text,
    const std::function<bool(WriteStage)>& inject_failure) {
  // "/" has no part below the root and so names no file to write.
  if (path.empty() || !path.has_relative_path()) {
    return std::unexpected(
        ConfigFileError{ConfigFileErrorKind::BadDirectory, path.native() + " is a root or prefix"});
  }
  const auto dir = path.parent_path();
  // A bare file name has no parent, and create_directories would report an error for an empty
  // path.
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ConfigFileError{ConfigFileErrorKind::CreateDirectory, {}});
  }
  SafeWriteOptions options;
  // Read and write for the owner only.
  options.mode = 0600;
  options.temporary_name = [&](unsigned attempt) { return temporary_name(path, attempt); };
  options.inject_failure = inject_failure;
  std::optional<struct stat> status;
  options.written_status = &status;
  auto written = safe_write(path, text, options);
  // A store without a status still succeeded; the caller just gets no stamp to compare with.
  if (written) return status ? std::optional(file_stamp(*status)) : std::nullopt;
  switch (written.error().stage) {
    case WriteStage::OpenDirectory:
    case WriteStage::CreateTemporary:
      return std::unexpected(ConfigFileError{ConfigFileErrorKind::Open, {}});
    case WriteStage::SetMode:
      return std::unexpected(ConfigFileError{ConfigFileErrorKind::Permissions, {}});
    case WriteStage::Write:
    case WriteStage::Sync:
    case WriteStage::Rename:
    case WriteStage::SyncDirectory:
      break;
  }
  return std::unexpected(ConfigFileError{ConfigFileErrorKind::Write, {}});
}

// Best effort: files that cannot be examined or removed are skipped, and the result counts those
// actually deleted.
std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  if (dir.empty()) return 0;
  const std::string stem = path.stem().native();
  std::size_t removed = 0;
  std::error_code ec;
  // The error_code overloads make an unreadable directory end the loop instead of throwing.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const auto writer = temporary_writer(name, stem);
    // Files of this process are left alone, since another of its threads may be in the middle of a
    // store.
    if (!writer || *writer == ::getpid() || process_runs(*writer)) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is not a regular file
    // and stays.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
      VMK_WARN(kTarget, "Removed '{}', left by an interrupted store", it->path().native());
    }
  }
  return removed;
}

// This and the next two lookups give nullopt both for a missing key and for a value of another
// type; no conversion is tried.
std::optional<std::string> toml_text(const toml::table& table, std::string_view key) {
  if (const auto* v = table.get_as<std::string>(key)) return v->get();
  return std::nullopt;
}

std::optional<bool> toml_bool(const toml::table& table, std::string_view key) {
  if (const auto* v = table.get_as<bool>(key)) return v->get();
  return std::nullopt;
}

std::optional<std::int32_t> toml_i32(const toml::table& table, std::string_view key) {
  if (const auto* v = table.get_as<std::int64_t>(key)) {
    const std::int64_t x = v->get();
    // A value outside the 32-bit range, such as 2147483648, counts as absent instead of wrapping
    // round.
    if (x >= std::numeric_limits<std::int32_t>::min() && x <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(x);
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> toml_text_table(const toml::table& table, std::string_view key) {
  const auto* sub = table.get_as<toml::table>(key);
  if (sub == nullptr) return {};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *sub) {
    const auto* s = v.as_string();
    // One value that is not a string discards the whole table: a = "1" with b = 2 gives an empty
    // map, not just a.
    if (s == nullptr) return {};
    out.emplace(std::string(k.str()), s->get());
  }
  return out;
}

}  // namespace vmk_common::config
