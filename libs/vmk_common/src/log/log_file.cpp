/*
 * Writes log records to a current file and sets it aside under a time-stamped name when the local
 * day changes, the size limit is passed or a new run finds an old file. For each record the sink
 * reads its clock, rotates if needed, reopens the file if it is closed, then appends one formatted
 * line. A rotation renames, reopens and prunes, in that order. The descriptor, the byte count and
 * the start day are shared by these steps and must change together.
 */
#include "vmk_common/log/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <vector>

#include "vmk_common/log/log_sinks.hpp"

namespace vmk_common::log {
namespace {

using std::chrono::floor;
using std::chrono::system_clock;

// Also starts with "_r" like a rotated name, but "CURRENT" is shorter than a stamp, so rotated_key
// rejects it and prune leaves the live file alone.
constexpr std::string_view current_infix = "_rCURRENT";
constexpr std::string_view restart_infix = ".restart-";
// "%Y-%m-%d_%H-%M-%S": where the digits of a rotation stamp are.
constexpr std::string_view stamp_shape = "dddd-dd-dd_dd-dd-dd";

struct LocalTime {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::microseconds> time;
};

std::chrono::sys_days local_day(system_clock::time_point t, std::chrono::seconds offset) {
  // Shifting by the offset before flooring makes days change at local midnight: 23:30 UTC at
  // +01:00 already counts as the next day.
  return floor<std::chrono::days>(t + offset);
}

LocalTime local_time(system_clock::time_point t, std::chrono::seconds offset) {
  // floor rounds down even before the epoch, so the time of day never becomes negative.
  const auto local = floor<std::chrono::microseconds>(t + offset);
  const auto day = floor<std::chrono::days>(local);
  return LocalTime{std::chrono::year_month_day(day), std::chrono::hh_mm_ss(local - day)};
}

// Repeats after short writes and interrupted calls until all data is out. written grows with every
// partial write, so it stays right even when a later write fails.
bool write_all(int fd, std::string_view data, std::uint64_t& written) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    written += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool path_taken(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink also counts as taken.
  const auto status = std::filesystem::symlink_status(path, ec);
  // An unreadable entry counts as taken: never risk replacing an older file.
  return ec ? ec != std::errc::no_such_file_or_directory : std::filesystem::exists(status);
}

}  // namespace

std::chrono::seconds system_utc_offset(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  // Falls back to UTC when the local time can't be determined.
  if (::localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

std::string format_record_line(system_clock::time_point t, std::chrono::seconds utc_offset, Level level,
                               const char* file, int line, std::string_view message) {
  const LocalTime local = local_time(t, utc_offset);
  const long long offset = utc_offset.count();
  const long long offset_abs = offset < 0 ? -offset : offset;
  const std::string_view where = (file != nullptr && *file != '\0') ? std::string_view(file) : "<unnamed>";
  // The offset is printed from its absolute value with the sign apart: -12600 seconds gives 12600
  // / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}] {} [{}:{}] {}\n",
                     static_cast<int>(local.date.year()), static_cast<unsigned>(local.date.month()),
                     static_cast<unsigned>(local.date.day()), local.time.hours().count(),
                     local.time.minutes().count(), local.time.seconds().count(),
                     local.time.subseconds().count(), offset < 0 ? '-' : '+', offset_abs / 3600,
                     offset_abs % 3600 / 60, level_name(level), where, line, message);
}

// Fixed-width fields from year down to second make text order equal time order, which prune relies
// on. The format must stay in step with stamp_shape, or rotated files would no longer be
// recognised.
std::string rotation_stamp(system_clock::time_point t, std::chrono::seconds utc_offset) {
  const LocalTime local = local_time(t, utc_offset);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", static_cast<int>(local.date.year()),
                     static_cast<unsigned>(local.date.month()), static_cast<unsigned>(local.date.day()),
                     local.time.hours().count(), local.time.minutes().count(), local.time.seconds().count());
}

LogFileSink::LogFileSink(LogFileOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = platform::system_clock();
}

Result<std::shared_ptr<LogFileSink>> LogFileSink::open(LogFileOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(options.directory, ec);
  if (ec) return fail(ErrorKind::Other, "cannot create log directory: " + ec.message());

  std::shared_ptr<LogFileSink> sink(new LogFileSink(std::move(options)));
  const auto now = sink->options_.clock->system_now();
  const auto offset = sink->offset_at(now);
  // A file left by an earlier run is set aside rather than continued, so each run starts its own file.
  if (std::filesystem::file_size(sink->current_path(), ec) > 0 && !ec) sink->rotate(now, offset);
  // Still closed when there was nothing to rotate or the rename failed; in the latter case the old
  // file is continued.
  if (!sink->fd_.valid()) {
    if (auto opened = sink->open_current(); !opened) return std::unexpected(opened.error());
  }
  sink->started_on_ = local_day(now, offset);
  return sink;
}

std::filesystem::path LogFileSink::current_path() const {
  return options_.directory / (options_.base_name + std::string(current_infix) + "." + options_.extension);
}

// Accepts only names that rotate could have produced, since prune deletes what this recognises.
// The key holds the stamp and the restart number, with -1 for a plain name so that it sorts before
// restart 0.
std::optional<LogFileSink::RotatedKey> LogFileSink::rotated_key(std::string_view name) const {
  const std::string prefix = options_.base_name + "_r";
  const std::string suffix = "." + options_.extension;
  // The length check keeps prefix and suffix from overlapping, which would make the length of
  // middle below wrap around.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (middle.size() < stamp_shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < stamp_shape.size(); ++i) {
    const bool digit = middle[i] >= '0' && middle[i] <= '9';
    if (stamp_shape[i] == 'd' ? !digit : middle[i] != stamp_shape[i]) return std::nullopt;
  }
  RotatedKey key{std::string(middle.substr(0, stamp_shape.size())), -1};
  middle.remove_prefix(stamp_shape.size());
  if (middle.empty()) return key;
  if (!middle.starts_with(restart_infix)) return std::nullopt;
  middle.remove_prefix(restart_infix.size());
  const auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), key.restart);
  // At least four digits, as rotate writes them, with nothing after them. from_chars accepts a
  // minus sign, hence the test for negative numbers.
  if (middle.size() < 4 || ec != std::errc() || end != middle.data() + middle.size() || key.restart < 0)
    return std::nullopt;
  return key;
}

Result<void> LogFileSink::open_current() {
  const auto path = current_path();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(Error::last_os_error("cannot open log file"));
  struct stat st {};
  // Opening appends to existing content, so size_ starts from the real length for the size limit
  // to hold.
  size_ = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = std::move(fd);
  return {};
}

void LogFileSink::rotate(system_clock::time_point now, std::chrono::seconds offset) {
  const std::string stem = options_.base_name + "_r" + rotation_stamp(now, offset);
  const std::string ext = "." + options_.extension;
  std::filesystem::path target = options_.directory / (stem + ext);
  // rename would silently replace an existing file, so a free name is looked for first: the plain
  // stamp, then ".restart-0000", ".restart-0001" and so on.
  for (unsigned n = 0; path_taken(target); ++n)
    target = options_.directory / fmt::format("{}{}{:04}{}", stem, restart_infix, n, ext);

  std::error_code ec;
  std::filesystem::rename(current_path(), target, ec);
  // On failure the current file simply goes on; the next record tries again.
  if (ec) return;
  // The old descriptor still points at the renamed file. Closing it first also leaves fd_ invalid
  // if reopening fails, which is what makes sink_it_ try again.
  fd_.reset();
  (void)open_current();  // when it fails, the next record opens it again
  started_on_ = local_day(now, offset);
  prune();
}

void LogFileSink::prune() const {
  std::vector<std::pair<RotatedKey, std::filesystem::path>> rotated;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(options_.directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto key = rotated_key(it->path().filename().native()))
      rotated.emplace_back(std::move(*key), it->path());
  }
  // This return also keeps the subtraction below from wrapping around. With 12 rotated files and
  // keep at 10, the two oldest are removed.
  if (rotated.size() <= options_.keep) return;
  // Oldest first: by time stamp, then the plain name before its ".restart-" successors.
  std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = rotated.size() - options_.keep;
  for (std::size_t i = 0; i < excess; ++i)
    std::filesystem::remove(rotated[i].second, ec);
}

std::chrono::seconds LogFileSink::offset_at(system_clock::time_point t) const {
  return options_.utc_offset ? options_.utc_offset(t) : system_utc_offset(t);
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const auto now = options_.clock->system_now();
  const auto offset = offset_at(now);
  const auto today = local_day(now, offset);
  // The size is checked before writing, so a file may pass max_size by its last record: with a
  // limit of 100, a file at exactly 100 still takes one more.
  if (fd_.valid() && (today != started_on_ || size_ > options_.max_size)) rotate(now, offset);
  if (!fd_.valid()) {
    if (!open_current()) return;
    // Without this the next record would compare against an old day and rotate a file that was
    // just opened.
    started_on_ = today;
  }
  const std::string line =
      format_record_line(now, offset, from_spdlog(msg.level), msg.source.filename, msg.source.line,
                         std::string_view(msg.payload.data(), msg.payload.size()));
  (void)write_all(fd_.get(), line, size_);  // the log cannot report its own failure anywhere
}

}  // namespace vmk_common::log
